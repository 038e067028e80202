// HTTP and HTTPS against a real web server (lighttpd) in the lab's namespace: real curl through
// the platform's curl, through the stock client inside the namespace and through sudo ip netns
// exec; certificates from a test CA. Every copy is checked byte for byte.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/encode.h"
#include "fetra.h"
#include "support.h"
#include "support/lab.h"
#include "support/lab_test.h"
#include "support/web_lab_test.h"
#include "support/webserver.h"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {


// How the client reaches the server's namespace.
enum class client { platform, stock_inside, stock_netns };
// The last name is the fallback: an enumerator added to client would be traced as "sudo ip netns
// exec" until it gets a branch here.
const char *name_of(client c) {
    return c == client::platform ? "platform curl" : c == client::stock_inside ? "stock curl inside" : "sudo ip netns exec";
}

// The fixture owns the strings that a copy_request points into, as the request itself holds bare
// pointers. It also searches every collected output for the password once a test is over.
class WebLab : public web_lab_test {
  protected:
    WebLab() : web_lab_test(120) {}

    // A copy of the lab's table that belongs to the test, so that a test can add interface lines
    // to it and leave the lab's own as it was.
    std::string table = local.file("table");
    // Storage behind the pointers that request() and with_credentials() hand out. It has to
    // outlive the call, so these are members and not locals of the helpers.
    std::string user, vrf, remote, local_file, password;

    void SetUp() override {
        web_lab_test::SetUp();
        // A skip or a fatal failure in the base SetUp returns only from that function. Without
        // this check the lines below would use a lab that may not be there.
        if (IsSkipped() || HasFatalFailure()) return;
        write_file(table, read_file(lab->get("TABLE")));
        env->use_table(table);
        use_path("");
        // The clients that sudo starts trust the test CA through the namespace's own store.
        trust_test_ca();
        vrf = lab->get("VRF");
    }

    // Runs after each test, also after one that failed, so a leak shows up whichever call caused
    // it.
    void TearDown() override {
        web_lab_test::TearDown();
        // TearDown also runs when SetUp skipped or failed, and then there may be no server to ask
        // for the password.
        if (!web || !web->ok()) return;
        // Both spellings are searched for: a password placed in a URL appears percent-encoded, "@"
        // as "%40" for instance, and a search for the raw text would miss it.
        const std::string pw = web->password(), encoded = fetra::percent_encode(pw);
        // curl -v shows the Authorization header of an upload with credentials.
        const std::string basic = fetra::base64_encode(web->get("USER") + ":" + pw);
        // Base64 hides both other spellings, so it needs a search of its own: "a:b" becomes
        // "YTpi", which shows neither part.
        for (const std::string &out : outputs) EXPECT_EQ(out.find(basic), std::string::npos) << "an output holds user:password in base64";
        for (const std::string &out : outputs) {
            EXPECT_EQ(out.find(pw), std::string::npos) << "an output holds the password";
            EXPECT_EQ(out.find(encoded), std::string::npos) << "an output holds the encoded password";
        }
        const std::string logs = web->logs();
        EXPECT_EQ(logs.find(pw), std::string::npos) << "the server's logs hold the password";
        EXPECT_EQ(logs.find(encoded), std::string::npos) << "the server's logs hold the encoded password";
        // The names looked for end in this process's id, so files of another process do not fail
        // the check.
        const std::string me = std::to_string(getpid());
        EXPECT_FALSE(exists("/tmp/http_html_" + me) || exists("/tmp/http_ret_" + me)) << "a temporary file was left";
    }

    // Builds a request with everything else zeroed, so port 0 and no credentials unless the test
    // sets them. remote and local_file are overwritten by the next call, which also changes what
    // an earlier request points to: use one request up before building another. server is pointed
    // to, not copied, so the caller's string has to outlive the request.
    copy_request request(const std::string &server, const std::string &remote_path, const std::string &local_name) {
        copy_request r = {};
        remote = remote_path;
        local_file = local.file(local_name);
        r.server = server.c_str();
        r.remote_path = remote.c_str();
        r.local_path = local_file.c_str();
        r.vrf = vrf.c_str();
        // The trace is on by default because several tests look for the command in it. Tests that
        // compare the whole output switch it off again.
        r.debug = true;
        return r;
    }
    void with_credentials(copy_request &r) {
        user = web->get("USER");
        password = web->password();
        r.user = user.c_str();
        r.password = password.c_str();
    }

    // Runs call the way c reaches the namespace.
    captured run(client c, copy_request &req, const std::function<int()> &call) {
        // Sets all three switches on every call, so nothing carries over from the client before.
        // platform: tools on, use_netns false, caller outside. stock_inside: tools off, use_netns
        // false, caller inside. stock_netns: tools off, use_netns true, caller outside. A
        // use_netns value set by the test is overwritten.
        use_platform_tools(c == client::platform);
        req.use_netns = c == client::stock_netns;
        std::optional<inside_netns> in;
        // in lives until run returns, so the caller is inside the namespace for the call itself
        // and the test's own checks come after it. The lambda sees the changed use_netns because
        // it captured the same req by reference.
        if (c == client::stock_inside) in.emplace(lab->get("NS"));
        return watched(call);
    }
};

// Loopback addresses belong to a network namespace: these mean the lab's server only for a client
// that runs in there. As globals they also outlive each request that points to them.
const std::string kServer4 = "127.0.0.1", kServer6 = "::1";

TEST_F(WebLab, TenMiBDownloadsOverHttpAndHttpsThroughEveryClient) {
    const std::string data = random_bytes(kTenMiB);
    web->put_file("big.bin", data);
    // Two schemes, three clients and two address families make 12 downloads of the same file.
    for (bool https : {false, true}) {
        for (client c : {client::platform, client::stock_inside, client::stock_netns}) {
            for (bool v6 : {false, true}) {
                SCOPED_TRACE(std::string(https ? "https" : "http") + ", " + name_of(c) + (v6 ? ", IPv6" : ", IPv4"));
                // The HTTPS download puts the "/" after the host itself and HTTP takes the path as
                // given, so both forms ask for /files/big.bin.
                copy_request req = request(v6 ? kServer6 : kServer4, https ? "files/big.bin" : "/files/big.bin", "big.bin");
                req.port = v6 ? 0 : 8080;
                // The passes share one local name. Without the removal, the file of the pass
                // before could stand in for a download that wrote nothing.
                fs::remove(local_file);
                captured r = run(c, req, [&] { return https ? fetra_https_get(&req) : fetra_http_get(&req); });
                ASSERT_EQ(r.result, 0) << r.out << r.err;
                // Compared inside EXPECT_TRUE so that a mismatch does not print both files, ten
                // MiB each.
                EXPECT_TRUE(read_file(local_file) == data) << "the download differs";
                // The context was published for the client only: the caller's is back.
                EXPECT_EQ(std::getenv("QUEN_CONTEXT"), nullptr);
            }
        }
    }
}

TEST_F(WebLab, DownloadsWithCredentialsThatAURLWouldSplit) {
    const std::string data = random_bytes(1 << 20);
    web->put_file("secret.bin", data);
    // The test's premise: "@" and ":" separate the parts of a URL's credentials, "/" and "#" end
    // its host part. A password without any of them would prove nothing here.
    ASSERT_NE(web->password().find_first_of("@:/#"), std::string::npos);
    for (bool https : {false, true}) {
        SCOPED_TRACE(https ? "https" : "http");
        copy_request req = request(kServer4, https ? "private/secret.bin" : "/private/secret.bin", "secret.bin");
        with_credentials(req);
        fs::remove(local_file);
        captured r = run(client::platform, req, [&] { return https ? fetra_https_get(&req) : fetra_http_get(&req); });
        ASSERT_EQ(r.result, 0) << r.out << r.err;
        EXPECT_TRUE(read_file(local_file) == data);
        // curl reads the credentials from its standard input: no word, and no trace, holds them.
        EXPECT_NE(r.out.find("Command:"), std::string::npos);
        EXPECT_NE(r.out.find(" -K - "), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find(user + ":"), std::string::npos) << r.out;

        // A wrong password: the server refuses, curl fails, nothing is written.
        const std::string wrong = "not" + password;
        // The wrong password contains the real one whole, so TearDown's search also catches this
        // call if it prints what it was given.
        req.password = wrong.c_str();
        // The good download above left its file here; it has to go before the check below can show
        // that the refused call wrote none.
        fs::remove(local_file);
        r = run(client::platform, req, [&] { return https ? fetra_https_get(&req) : fetra_http_get(&req); });
        EXPECT_EQ(r.result, COPY_ERR_FAILED);
        EXPECT_FALSE(exists(local_file));
    }
}

TEST_F(WebLab, HttpDownloadLeavesFromTheSourceInterfaceAddress) {
    // The VRF's session source interface for HTTP, up, with an address of the namespace's own.
    write_file(table, read_file(lab->get("TABLE")) + "if 50 lab0 vrf=" + vrf + " up ipv4=127.0.0.3\nsrcif " + vrf +
                          " 4 lab0\n");
    const std::string data = random_bytes(1 << 20);
    web->put_file("bound.bin", data);
    copy_request req = request(kServer4, "/files/bound.bin", "bound.bin");
    captured r = run(client::platform, req, [&] { return fetra_http_get(&req); });
    ASSERT_EQ(r.result, 0) << r.out << r.err;
    EXPECT_TRUE(read_file(local_file) == data);
    EXPECT_NE(r.out.find(" --interface 127.0.0.3\n"), std::string::npos) << r.out;
    // The server writes its log in its own time, so the first check waits up to ten seconds. It
    // shows only that some request came from the address; the lines below tie it to this one.
    EXPECT_TRUE(web->access_log_shows("\n127.0.0.3 127.0.0.1 - ", std::chrono::seconds(10)) &&
                web->access_log_shows("GET /files/bound.bin ", std::chrono::seconds(1)))
        << read_file(web->get("ACCESS_LOG"));
    const std::string log = read_file(web->get("ACCESS_LOG"));
    const std::size_t line = log.find("GET /files/bound.bin ");
    ASSERT_NE(line, std::string::npos);
    EXPECT_EQ(log.compare(log.rfind('\n', line) + 1, 10, "127.0.0.3 "), 0) << "the server saw another client address";
}

TEST_F(WebLab, TenMiBUploadsArriveByteForByte) {
    // Each scheme goes over each address family and each client appears at least once, without
    // running all 12 combinations.
    struct {
        bool https, v6;
        client c;
        const char *name;
    } cases[] = {
        {false, false, client::platform, "http4"},
        {false, true, client::stock_netns, "http6"},
        {true, false, client::platform, "https4"},
        {true, true, client::stock_inside, "https6"},
        {true, false, client::stock_netns, "https4netns"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.name) + ", " + name_of(c.c));
        const std::string data = random_bytes(kTenMiB);
        write_file(local.file(c.name), data);
        // The HTTPS upload over IPv4 adds its own "/" after the host.
        const std::string path = std::string(c.https && !c.v6 ? "" : "/") + "upload.cgi/201/" + c.name;
        // In the path, the part after upload.cgi is the status the server answers with, and the
        // last part is the name under which stored() finds the upload: "/upload.cgi/201/http4".
        copy_request req = request(c.v6 ? kServer6 : kServer4, path, c.name);
        req.port = c.v6 ? 80 : 8080;
        with_credentials(req);
        // The HTTP upload takes the password as an argument of its own, the HTTPS upload takes
        // only the request.
        captured r = run(c.c, req, [&] { return c.https ? fetra_https_put(&req) : fetra_http_put(&req, password.c_str()); });
        ASSERT_EQ(r.result, 0) << r.out << r.err;
        if (!c.https) {
            // The trace comes first in the output, so only its tail is compared: "201 Created\n"
            // is 12 characters.
            EXPECT_EQ(r.out.substr(r.out.size() - 12), "201 Created\n");
        }
        // The server stores the form as it was sent, so the file is taken out of the form before
        // the comparison.
        EXPECT_TRUE(multipart_file(web->stored(c.name)) == data) << "the upload differs";
    }
}

TEST_F(WebLab, HttpUploadReportsTheServersAnswer) {
    write_file(local.file("small.bin"), random_bytes(4096));
    struct {
        const char *code;
        std::string out;
        int result;
    } cases[] = {
        {"201", "201 Created\n", 0},
        {"301", "301 Moved Permanently \nCopying failed.\n", COPY_ERR_FAILED},
        // curl fails on an error answer: no status text, an empty line.
        {"500", "\n", COPY_ERR_FAILED},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.code);
        copy_request req = request(kServer4, std::string("/upload.cgi/") + c.code + "/answer" + c.code, "small.bin");
        req.port = 8080;
        // The expected texts below are the whole output, which a trace would change.
        req.debug = false;
        captured r = run(client::platform, req, [&] { return fetra_http_put(&req, nullptr); });
        EXPECT_EQ(r.result, c.result);
        EXPECT_EQ(r.out, c.out);
        // Holds for 301 and 500 as well: the form arrived each time, so the failure comes from the
        // server's answer and not from a broken transfer.
        EXPECT_TRUE(multipart_file(web->stored(std::string("answer") + c.code)) == read_file(local_file));
    }
}

TEST_F(WebLab, CertificatesThatDoNotVerifyFailTheCall) {
    write_file(local.file("cert.bin"), random_bytes(4096));
    struct {
        const char *why;
        std::string server;
    } cases[] = {
        {"unknown CA", web->get("UNKNOWN_CA_SERVER")},
        {"name does not match", web->get("MISNAMED_SERVER")},
        {"expired", web->get("EXPIRED_SERVER")},
    };
    for (const auto &c : cases) {
        for (client how : {client::platform, client::stock_netns}) {
            SCOPED_TRACE(std::string(c.why) + ", " + name_of(how));
            copy_request get = request(c.server, "files/big.bin", "fetched.bin");
            captured r = run(how, get, [&] { return fetra_https_get(&get); });
            EXPECT_EQ(r.result, COPY_ERR_FAILED);
            // Has to come before the next request(), which points local_file at the file to
            // upload, and that one exists.
            EXPECT_FALSE(exists(local_file));
            const std::string name = std::string("cert-") + c.server;
            copy_request put = request(c.server, "upload.cgi/201/" + name, "cert.bin");
            r = run(how, put, [&] { return fetra_https_put(&put); });
            EXPECT_EQ(r.result, COPY_ERR_FAILED);
            EXPECT_FALSE(exists(web->get("STORE") + "/" + name)) << "the form reached a server that did not verify";
        }
    }
}

// The destination's directory holds the old file and nothing beside it.
void expect_old_file_alone(const std::string &dir, const std::string &name, const std::string &old) {
    EXPECT_EQ(read_file(dir + "/" + name), old);
    std::vector<std::string> names;
    // The iterator leaves out only "." and "..", so a hidden file or directory left by the
    // download counts too.
    for (const auto &e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{name}) << "something was left beside the destination";
}

// A .curlrc of the caller's, in HOME or in CURL_HOME, that would turn certificate checks off,
// send the body elsewhere and go through a proxy that is not there, changes nothing.
TEST_F(WebLab, CurlReadsNoCurlrcOfTheCaller) {
    const std::string data = random_bytes(1 << 20), elsewhere = local.file("elsewhere.bin");
    web->put_file("rc.bin", data);
    const std::string home = local.file("home");
    fs::create_directories(home);
    // Each setting has a check that would notice it: the proxy makes the good download fail,
    // output fills the elsewhere file, and insecure lets the server of the unknown CA through.
    write_file(home + "/.curlrc", "insecure\noutput = \"" + elsewhere + "\"\nproxy = \"http://127.0.0.9:9\"\n");
    for (const char *variable : {"HOME", "CURL_HOME"}) {
        // Set for one pass only, so each variable is tried without the other pointing to the same
        // directory.
        scoped_env rc_home(variable, home);
        for (client c : {client::platform, client::stock_inside}) {
            SCOPED_TRACE(std::string(variable) + ", " + name_of(c));
            for (bool https : {false, true}) {
                copy_request req = request(kServer4, https ? "files/rc.bin" : "/files/rc.bin", "rc.bin");
                fs::remove(local_file);
                captured r = run(c, req, [&] { return https ? fetra_https_get(&req) : fetra_http_get(&req); });
                ASSERT_EQ(r.result, 0) << r.out << r.err;
                EXPECT_TRUE(read_file(local_file) == data) << "the body went elsewhere";
                EXPECT_FALSE(exists(elsewhere));
            }
            // The server with a certificate of an unknown CA is still refused.
            write_file(local.file("kept.bin"), "the old file");
            copy_request unknown = request(web->get("UNKNOWN_CA_SERVER"), "files/rc.bin", "kept.bin");
            captured r = run(c, unknown, [&] { return fetra_https_get(&unknown); });
            EXPECT_EQ(r.result, COPY_ERR_FAILED) << r.out << r.err;
            // The result alone would also fit a proxy that cannot be reached. 60 is curl's code
            // for a certificate it could not verify, so this pins down the cause.
            EXPECT_NE(r.err.find("(60)"), std::string::npos) << r.err;
            EXPECT_EQ(read_file(local_file), "the old file");
            EXPECT_FALSE(exists(elsewhere));
        }
    }
}

// A server that upgrades http:// to https:// is followed, with the certificate verified.
TEST_F(WebLab, HttpDownloadRedirectedToHttpsLands) {
    const std::string data = random_bytes(1 << 20);
    web->put_file("up.bin", data);
    for (client c : {client::platform, client::stock_netns}) {
        for (const char *code : {"301", "302"}) {
            SCOPED_TRACE(std::string(name_of(c)) + ", " + code);
            // The path chooses the redirect: first the status to answer with, then the target,
            // "secure" for the server that verifies and "unknownca" further down for the one that
            // does not.
            copy_request req = request(kServer4, std::string("/moved/") + code + "/secure/up.bin", "up.bin");
            fs::remove(local_file);
            captured r = run(c, req, [&] { return fetra_http_get(&req); });
            ASSERT_EQ(r.result, 0) << r.out << r.err;
            EXPECT_TRUE(read_file(local_file) == data);
        }
        SCOPED_TRACE(std::string(name_of(c)) + ", to a certificate of an unknown CA");
        // A directory for each client, since the check at the end accepts no other entry beside
        // the destination.
        const std::string dir = local.file(std::string("unknown-") + (c == client::platform ? "tool" : "netns"));
        fs::create_directories(dir);
        write_file(dir + "/up.bin", "the old file");
        copy_request req = request(kServer4, "/moved/302/unknownca/up.bin", "up.bin");
        // request() had pointed the request at a file directly under local. Assigning to the
        // string may move its buffer, so the pointer is taken again afterwards.
        local_file = dir + "/up.bin";
        req.local_path = local_file.c_str();
        captured r = run(c, req, [&] { return fetra_http_get(&req); });
        EXPECT_EQ(r.result, COPY_ERR_FAILED);
        EXPECT_NE(r.err.find("(60)"), std::string::npos) << r.err;
        expect_old_file_alone(dir, "up.bin", "the old file");
    }
}

// A file name that curl refuses raw in a URL reaches the server encoded, and lands byte for byte.
TEST_F(WebLab, PathsWithABlankAndNonAsciiBytesLand) {
    // The blank sits in the directory's name and the two UTF-8 bytes of one letter in the file's.
    // A hex escape runs on as long as hex digits follow, so the "." after \xa9 matters: a letter
    // from a to f there would become part of the escape.
    const std::string data = random_bytes(1 << 20), name = "a b/c\xc3\xa9.bin";
    fs::create_directories(web->get("FILES") + "/a b");
    web->put_file(name, data);
    for (bool https : {false, true}) {
        for (client c : {client::platform, client::stock_netns}) {
            SCOPED_TRACE(std::string(https ? "https, " : "http, ") + name_of(c));
            copy_request req = request(kServer4, (https ? "files/" : "/files/") + name, "c.bin");
            fs::remove(local_file);
            captured r = run(c, req, [&] { return https ? fetra_https_get(&req) : fetra_http_get(&req); });
            ASSERT_EQ(r.result, 0) << r.out << r.err;
            EXPECT_TRUE(read_file(local_file) == data);
            // The blank becomes %20 and the bytes C3 A9 become %C3%A9, while each "/" stays as the
            // separator it is.
            EXPECT_NE(r.out.find("/files/a%20b/c%C3%A9.bin"), std::string::npos) << "the trace shows the URL as it runs";
        }
    }
}

// A failed download shows curl's reason over HTTPS as over HTTP.
TEST_F(WebLab, ADownloadOfAMissingFileShowsCurlsReason) {
    // A directory of its own, because local also holds the table and expect_old_file_alone allows
    // a single entry.
    const std::string dir = local.file("dest");
    fs::create_directories(dir);
    for (bool https : {false, true}) {
        for (client c : {client::platform, client::stock_inside, client::stock_netns}) {
            SCOPED_TRACE(std::string(https ? "https, " : "http, ") + name_of(c));
            write_file(dir + "/x.bin", "the old file");
            copy_request req = request(kServer4, https ? "files/nosuch.bin" : "/files/nosuch.bin", "x.bin");
            local_file = dir + "/x.bin";
            req.local_path = local_file.c_str();
            // With the trace off, curl's reason still has to reach the user.
            req.debug = false;
            captured r = run(c, req, [&] { return https ? fetra_https_get(&req) : fetra_http_get(&req); });
            EXPECT_EQ(r.result, COPY_ERR_FAILED);
            // 22 is curl's code for an HTTP error answer that it was told to treat as a failure,
            // so the body of the 404 page must not replace the old file either.
            EXPECT_NE(r.err.find("curl: (22) The requested URL returned error: 404"), std::string::npos) << r.out << r.err;
            expect_old_file_alone(dir, "x.bin", "the old file");
        }
    }
}

} // namespace
