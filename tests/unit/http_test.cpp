// The HTTP and HTTPS transfers against the fake client: the words each request gives, the
// traces, the upload's status capture and texts, the refusals, and nothing left behind.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/encode.h"
#include "core/spawn.h"
#include "fetra.h"
#include "client_platform.h"
#include "left_behind.h"
#include "support.h"
#include "transfer/http.h"

using namespace testing_support;
using words = std::vector<std::string>;

namespace {

constexpr const char *kPassword = "pw-Xq7tr";
constexpr const char *kLocal = "/flash/img.bin";
constexpr const char *kRefusedSet = "Parameter contains one or more invalid characters ($%&!~`)(<>|)\n";

// The platform: VRF red (context 7) has no session source interface; blue (8) has eth3, up
// with both versions' addresses; green (9) has eth4, which is down; white (10) has eth6, up with
// an IPv4 address only; "default" (1) names eth9, which the directory does not know. curl and
// sudo on PATH are the fake client, which records itself.
class Http : public ::testing::Test, protected client_platform {
  protected:
    std::string tool = tools + "/curl";
    const std::string pid = std::to_string(getpid());
    const std::string body = "/tmp/http_html_" + pid, status = "/tmp/http_ret_" + pid;

    void SetUp() override {
        install_fake(bin, "curl");
        install_fake(bin, "sudo");
        write_file(table, "vrf default 1\nvrf red 7\nvrf blue 8\nvrf green 9\nvrf white 10\n"
                          "if 3 eth3 vrf=blue up ipv4=192.0.2.33 ipv6=2001:db8::33\n"
                          "if 4 eth4 vrf=green down ipv4=192.0.2.44 ipv6=2001:db8::44\n"
                          "if 6 eth6 vrf=white up ipv4=192.0.2.66\n"
                          "srcif blue 4 eth3\nsrcif green 4 eth4\nsrcif white 4 eth6\nsrcif default 4 eth9\n");
    }
    void platform_client(bool present = true) { install_tool("curl", present); }

    static copy_request request(const char *vrf = "red", bool v6 = false) {
        copy_request r = {};
        r.user = "alice";
        r.password = kPassword;
        r.server = v6 ? "2001:db8::1" : "192.0.2.10";
        r.port = 8080;
        r.local_path = kLocal;
        r.remote_path = "/img.bin";
        r.vrf = vrf;
        return r;
    }

    outcome call(const copy_request &req, way d, const std::string &script = "", const char *put_password = kPassword,
                 bool https = false) {
        outcome o = run([&] { return transfer(https ? protocol::https : protocol::http, d, req, nullptr, put_password); },
                        script, {kPassword, "pa%40ss"});
        EXPECT_FALSE(exists(body)) << "the body file was left";
        EXPECT_FALSE(exists(status)) << "the status file was left";
        return o;
    }
    outcome https(const copy_request &req, way d, const std::string &script = "") {
        return call(req, d, script, nullptr, true);
    }

    // "T" and "curl" stand for the platform and the stock client, each followed by "-q" (no
    // .curlrc of the caller's); "+K" for the words that have curl read its credentials from its
    // standard input; "+proto" and "+protos" for HTTP's and HTTPS's protocol words, "+protoup"
    // for the HTTP download's, which may be upgraded to HTTPS;
    // "+redir" and "+redirs" for the HTTP and the HTTPS download's redirect words; "+limits" for
    // the words that end a copy on a silent server.
    words tool_words(words w) const {
        words out;
        for (auto &x : w) {
            if (x == "T" || x == "curl") out.insert(out.end(), {x == "T" ? tool : x, "-q"});
            else if (x == "+redir" || x == "+redirs")
                out.insert(out.end(), {"-L", "--max-redirs", "5", "--proto-redir", x == "+redir" ? "=http,https" : "=https"});
            else if (x == "+K") out.insert(out.end(), {"-K", "-"});
            else if (x == "+proto" || x == "+protos" || x == "+protoup")
                out.insert(out.end(), {"--proto", x == "+proto" ? "=http" : x == "+protos" ? "=https" : "=http,https", "-g"});
            else if (x == "+limits")
                out.insert(out.end(), {"--connect-timeout", "30", "--speed-limit", "1", "--speed-time", "60"});
            else out.push_back(x);
        }
        return out;
    }
    std::string with_tool(words w) const { return joined(tool_words(std::move(w))); }
    // The upload's status capture after its words.
    words captured_upload(words w) const {
        w = tool_words(std::move(w));
        for (const char *x : {"-o", body.c_str(), "-w", "%{http_code}"}) w.push_back(x);
        return w;
    }
};

// The word after the first "option" in argv; "" when there is none.
std::string word_after(const words &argv, const std::string &option) {
    for (std::size_t i = 0; i + 1 < argv.size(); ++i)
        if (argv[i] == option) return argv[i + 1];
    return "";
}

const std::string kUrl4 = "http://192.0.2.10:8080/img.bin";
// The config text on curl's standard input that carries alice's credentials.
const std::string kConfig = std::string("user = \"alice:") + kPassword + "\"\n";

TEST_F(Http, DownloadWords) {
    struct {
        const char *name;
        const char *vrf;
        bool v6, tool, netns;
        int32_t port;
        uint32_t ifindex;
        words argv;
        std::string before_command;  // debug lines between the IP version and the command
    } cases[] = {
        {"IPv4, platform tool", "red", false, true, false, 8080, 0, {"T", "+K", "-f", "+protoup", "+redir", "+limits", kUrl4, "-o", kLocal}, ""},
        {"stock client keeps the port", "red", false, false, false, 8080, 0, {"curl", "+K", "-f", "+protoup", "+redir", "+limits", kUrl4, "-o", kLocal}, ""},
        {"stock client in the namespace", "red", false, true, true, 8080, 0,
         {"sudo", "ip", "netns", "exec", "red", "curl", "+K", "-f", "+protoup", "+redir", "+limits", kUrl4, "-o", kLocal}, ""},
        {"IPv6, platform tool, port 0", "red", true, true, false, 0, 0,
         {"T", "+K", "-f", "+protoup", "+redir", "+limits", "http://[2001:db8::1]/img.bin", "-o", kLocal}, ""},
        {"IPv6, stock client in the namespace", "red", true, true, true, 8080, 0,
         {"sudo", "ip", "netns", "exec", "red", "curl", "+K", "-f", "+protoup", "+redir", "+limits",
          "http://[2001:db8::1]:8080/img.bin", "-o", kLocal}, ""},
        {"session source interface up", "blue", false, true, false, 8080, 0,
         {"T", "+K", "-f", "+protoup", "+redir", "+limits", kUrl4, "-o", kLocal, "--interface", "192.0.2.33"}, ""},
        {"session source interface up, IPv6", "blue", true, true, false, 0, 0,
         {"T", "+K", "-f", "+protoup", "+redir", "+limits", "http://[2001:db8::1]/img.bin", "-o", kLocal,
          "--interface", "2001:db8::33"}, ""},
        {"request's source interface", "red", false, true, false, 8080, 3,
         {"T", "+K", "-f", "+protoup", "+redir", "+limits", kUrl4, "-o", kLocal, "--interface", "192.0.2.33"}, ""},
        {"source interface down", "green", false, true, false, 8080, 0, {"T", "+K", "-f", "+protoup", "+redir", "+limits", kUrl4, "-o", kLocal},
         " The interface is down.Byepassing the interface\n"},
        {"source interface without an IPv6 address", "white", true, true, false, 0, 0,
         {"T", "+K", "-f", "+protoup", "+redir", "+limits", "http://[2001:db8::1]/img.bin", "-o", kLocal}, ""},
        {"stock client gets no address", "blue", false, false, false, 8080, 0, {"curl", "+K", "-f", "+protoup", "+redir", "+limits", kUrl4, "-o", kLocal}, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        platform_client(c.tool);
        copy_request req = request(c.vrf, c.v6);
        req.port = c.port;
        req.src_ifindex = c.ifindex;
        req.use_netns = c.netns;
        req.debug = true;
        scoped_env read_stdin("FAKE_STDIN", "1");
        outcome o = call(req, way::get);
        EXPECT_EQ(o.c.result, 0);
        ASSERT_EQ(o.runs.size(), 1u);
        EXPECT_EQ(o.runs[0].argv, tool_words(c.argv));
        const std::string vrf = c.ifindex ? "blue" : c.vrf;
        EXPECT_EQ(o.runs[0].env.count("QUEN_SSH_VRFID"), 0u);
        EXPECT_EQ(o.runs[0].env.at("QUEN_CONTEXT"),
                  vrf == "red" ? "7" : vrf == "blue" ? "8" : vrf == "green" ? "9" : "10");
        // The credentials are in no word: curl reads them from its standard input.
        EXPECT_EQ(o.runs[0].stdin_text.value_or("(none)"), kConfig);
        const std::string trace = with_tool(c.argv);
        EXPECT_EQ(o.c.out, std::string("uriparse status:0x0, ip_version:") + (c.v6 ? "6" : "4") + "\n" +
                               c.before_command + "Command:" + trace + "\n");
    }
}

TEST_F(Http, DownloadCredentials) {
    platform_client();
    struct {
        const char *name;
        const char *user, *password, *vrf;
        std::optional<std::string> shell_context;
        std::string config;  // on curl's standard input; "" for none
    } cases[] = {
        {"empty password", "alice", "", "red", std::nullopt, "user = \"alice:\"\n"},
        {"absent password", "alice", nullptr, "red", std::nullopt, ""},
        {"empty user", "", kPassword, "red", std::nullopt, ""},
        {"absent user", nullptr, kPassword, "red", std::nullopt, ""},
        {"the shell's context leaves them out", "alice", kPassword, nullptr, "9", ""},
        {"a password that would name another host reaches the server whole", "alice", "pa@ss:/x#y", "red",
         std::nullopt, "user = \"alice:pa@ss:/x#y\"\n"},
        {"curl's own quoting", "alice", "p\"a\\s\ts", "red", std::nullopt, "user = \"alice:p\\\"a\\\\s\\ts\"\n"},
    };
    scoped_env read_stdin("FAKE_STDIN", "1");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<scoped_env> shell;
        if (c.shell_context) shell.emplace("QUEN_CONTEXT", *c.shell_context);
        copy_request req = request(c.vrf);
        req.user = c.user;
        req.password = c.password;
        req.debug = true;
        outcome o = call(req, way::get);
        EXPECT_EQ(o.c.result, 0);
        ASSERT_EQ(o.runs.size(), 1u);
        const words argv = c.config.empty() ? words{"T", "-f", "+protoup", "+redir", "+limits", kUrl4, "-o", kLocal}
                                            : words{"T", "+K", "-f", "+protoup", "+redir", "+limits", kUrl4, "-o", kLocal};
        EXPECT_EQ(o.runs[0].argv, tool_words(argv));
        EXPECT_EQ(o.runs[0].stdin_text.value_or(""), c.config);
        EXPECT_NE(o.c.out.find("Command:" + with_tool(argv) + "\n"), std::string::npos) << o.c.out;
        if (c.shell_context) {
            EXPECT_EQ(o.runs[0].env.at("QUEN_CONTEXT"), *c.shell_context);
        }
    }
}

TEST_F(Http, DownloadFailures) {
    platform_client();
    {
        // The address step runs whichever client follows: under use_netns too.
        copy_request req = request(nullptr);
        req.use_netns = true;
        req.vrf = "default";
        req.debug = true;
        outcome o = call(req, way::get);
        EXPECT_EQ(o.c.result, COPY_ERR_FAILED);
        EXPECT_EQ(o.c.err, "\n Failed to convert ifname to iod\n");
        EXPECT_TRUE(o.runs.empty());
    }
    // The credentials reach curl on its input, never a command line: no character of them is
    // refused.
    for (const char *password : {"pa$s", "pa;s|x!%"}) {
        copy_request req = request();
        req.password = password;
        outcome o = call(req, way::get);
        EXPECT_EQ(o.c.result, 0) << o.c.out;
        EXPECT_EQ(o.runs.size(), 1u);
    }
    {
        outcome o = call(request(), way::get, "print curl: (22) The requested URL returned error: 404\\n\nexit 22");
        EXPECT_EQ(o.c.result, COPY_ERR_FAILED);
        EXPECT_EQ(o.c.out, "curl: (22) The requested URL returned error: 404\n\n");
    }
    {
        outcome o = call(request("black"), way::get);
        EXPECT_EQ(o.c.result, COPY_ERR_FAILED);
        EXPECT_EQ(o.c.err, "http: bad context black\n");
        EXPECT_TRUE(o.runs.empty());
    }
    {
        // No client to execute is a failed run, not a refusal.
        platform_client(false);
        std::filesystem::remove(bin + "/curl");
        scoped_env no_stock("PATH", bin);
        outcome o = call(request(), way::get);
        EXPECT_EQ(o.c.result, COPY_ERR_FAILED);
        EXPECT_EQ(o.c.out, "\n");
    }
}

TEST_F(Http, UploadWords) {
    struct {
        const char *name;
        const char *vrf;
        const char *user;
        const char *password;  // the function's argument
        bool v6, tool, netns, debug;
        int32_t port;
        words argv;  // before the status capture
    } cases[] = {
        {"IPv4, platform tool", "red", "alice", kPassword, false, true, false, false, 8080,
         {"T", "+K", "-f", "+proto", "+limits", "-4", "-#", "-F",
          std::string("filename=@") + kLocal, "--url", "http://192.0.2.10:8080/img.bin"}},
        {"empty password", "red", "alice", "", false, true, false, false, 0,
         {"T", "+K", "-f", "+proto", "+limits", "-4", "-#", "-F", std::string("filename=@") + kLocal, "--url",
          "http://192.0.2.10/img.bin"}},
        {"absent password, debug", "red", "alice", nullptr, false, true, false, true, 0,
         {"T", "+K", "-f", "+proto", "+limits", "-4", "-#", "-v", "-F", std::string("filename=@") + kLocal, "--url",
          "http://192.0.2.10/img.bin"}},
        {"empty user, debug", "red", "", kPassword, false, true, false, true, 0,
         {"T", "-f", "+proto", "+limits", "-4", "-#", "-v", "-F", std::string("filename=@") + kLocal, "--url", "http://192.0.2.10/img.bin"}},
        {"no user", "red", nullptr, kPassword, false, true, false, false, 0,
         {"T", "-f", "+proto", "+limits", "-4", "-#", "-F", std::string("filename=@") + kLocal, "--url", "http://192.0.2.10/img.bin"}},
        {"IPv6, source interface by name", "blue", "alice", kPassword, true, true, false, true, 8080,
         {"T", "+K", "-f", "+proto", "+limits", "-6", "-#", "-v", "-F",
          std::string("filename=@") + kLocal, "--url", "http://[2001:db8::1]:8080/img.bin", "--interface", "eth3"}},
        {"interface down: still bound by name", "green", nullptr, nullptr, false, true, false, false, 0,
         {"T", "-f", "+proto", "+limits", "-4", "-#", "-F", std::string("filename=@") + kLocal, "--url", "http://192.0.2.10/img.bin",
          "--interface", "eth4"}},
        {"stock client keeps the port, no interface", "blue", "alice", kPassword, false, false, false, false, 8080,
         {"curl", "+K", "-f", "+proto", "+limits", "-4", "-#", "-F",
          std::string("filename=@") + kLocal, "--url", "http://192.0.2.10:8080/img.bin"}},
        {"IPv6, stock client in the namespace", "red", "alice", kPassword, true, true, true, false, 0,
         {"sudo", "ip", "netns", "exec", "red", "curl", "+K", "-f", "+proto", "+limits", "-6", "-#",
          "-F", std::string("filename=@") + kLocal, "--url", "http://[2001:db8::1]/img.bin"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        platform_client(c.tool);
        copy_request req = request(c.vrf, c.v6);
        req.user = c.user;
        req.password = nullptr;  // the upload takes its password from the argument
        req.port = c.port;
        req.use_netns = c.netns;
        req.debug = c.debug;
        scoped_env read_stdin("FAKE_STDIN", "1");
        outcome o = call(req, way::put, "print 201", c.password);
        EXPECT_EQ(o.c.result, 0);
        ASSERT_EQ(o.runs.size(), 1u);
        EXPECT_EQ(o.runs[0].argv, captured_upload(c.argv));
        // The user, with the password where there is one, only on curl's standard input.
        std::string who = c.user ? c.user : "";
        if (!who.empty() && c.password && *c.password) who += std::string(":") + c.password;
        EXPECT_EQ(o.runs[0].stdin_text.value_or(""), who.empty() ? "" : "user = \"" + who + "\"\n");
        const std::string trace = with_tool(c.argv);
        const std::string traces = c.debug ? std::string("uriparse status:0x0, ip_version:") + (c.v6 ? "6" : "4") +
                                                 "\nIn http_put:Command:" + trace + "\n"
                                           : "";
        EXPECT_EQ(o.c.out, traces + "201 Created\n");
    }
}

TEST_F(Http, UploadCredentialWordsIgnoreTheShortcut) {
    platform_client();
    scoped_env shell("QUEN_CONTEXT", "9");
    scoped_env read_stdin("FAKE_STDIN", "1");
    outcome o = call(request(nullptr), way::put, "print 200");
    EXPECT_EQ(o.c.result, 0);
    ASSERT_EQ(o.runs.size(), 1u);
    EXPECT_EQ(o.runs[0].stdin_text.value_or(""), kConfig);
    EXPECT_EQ(o.runs[0].env.at("QUEN_CONTEXT"), "9");
    EXPECT_EQ(o.c.out, "200 OK\n");
}

// curl -v shows the Authorization header it sends; what reaches the user has it masked, the
// rest of curl's diagnostics whole and in order, also when the header comes in pieces.
TEST_F(Http, DebugUploadMasksTheCredentialsThatCurlShows) {
    platform_client();
    const std::string header = "eprint > Authorization: Basic YWxpY2U6cHctWHE3dHI=\\r\\n\n";
    copy_request req = request("red");
    req.debug = true;
    outcome o = call(req, way::put,
                     "eprint * Connected\\n\neprint > Authorization: Basic YWxpY2U6cH\nsleep 50\n"
                     "eprint ctWHE3dHI=\\r\\n\n" + header + "eprint < HTTP/1.1 200 OK\nprint 200");
    EXPECT_EQ(o.c.result, 0);
    // After the library's own diagnostics.
    EXPECT_EQ(o.c.err.substr(o.c.err.find("* Connected")), "* Connected\n> Authorization: Basic ********\r\n> Authorization: Basic ********\r\n"
                       "< HTTP/1.1 200 OK");
    EXPECT_EQ(o.c.out.substr(o.c.out.size() - 7), "200 OK\n");

    // Without debug curl says nothing of them, and its errors pass as they are.
    req.debug = false;
    o = call(req, way::put, "eprint curl: (22) The requested URL returned error: 404\\n\nexit 22");
    EXPECT_EQ(o.c.result, COPY_ERR_FAILED);
    EXPECT_EQ(o.c.err, "curl: (22) The requested URL returned error: 404\n");
}

TEST_F(Http, UploadPathsReachCurlAsOneFile) {
    platform_client();
    struct {
        const char *path, *word;
    } cases[] = {
        {"/flash/a;filename=b", "filename=@\"/flash/a;filename=b\""},
        {"/flash/a,b", "filename=@\"/flash/a,b\""},
        {"/flash/q\"u\\o", "filename=@\"/flash/q\\\"u\\\\o\""},
        {"/flash/plain name.bin", "filename=@/flash/plain name.bin"},
    };
    for (const auto &c : cases) {
        copy_request req = request();
        req.local_path = c.path;
        outcome o = call(req, way::put, "print 200");
        ASSERT_EQ(o.runs.size(), 1u) << c.path;
        EXPECT_EQ(word_after(o.runs[0].argv, "-F"), c.word);
    }
}

TEST_F(Http, UploadStatusTexts) {
    platform_client();
    struct {
        std::string script, out;
        int result;
    } cases[] = {
        {"print 200", "200 OK\n", 0},
        {"print 201", "201 Created\n", 0},
        {"print 300", "300 Multiple ChoicesCopying failed.\n", COPY_ERR_FAILED},
        {"print 301", "301 Moved Permanently \nCopying failed.\n", COPY_ERR_FAILED},
        {"print 302", "302 Found \nCopying failed.\n", COPY_ERR_FAILED},
        {"print 202", "202 Accepted\n", 0},
        {"print 204", "204 No Response\nCopying failed.\n", COPY_ERR_FAILED},
        {"print 404", "Error:404 Not Found \nCopying failed.\n", COPY_ERR_FAILED},
        {"print 505", "error:505 HTTP Version Not Supported\nCopying failed.\n", COPY_ERR_FAILED},
        {"print 306", "Unknown error\nCopying failed.\n", COPY_ERR_FAILED},
        {"", "Unknown error\nCopying failed.\n", COPY_ERR_FAILED},
        {"print 201\nexit 22", "\n", COPY_ERR_FAILED},
        {"signal 9", "\n", COPY_ERR_FAILED},
    };
    // The HTTPS upload is judged the same way: a redirect or a 204 stored nothing.
    for (bool secure : {false, true}) {
        for (const auto &c : cases) {
            outcome o = secure ? https(request(), way::put, c.script) : call(request(), way::put, c.script);
            EXPECT_EQ(o.c.result, c.result) << c.script << (secure ? ", https" : "");
            EXPECT_EQ(o.c.out, c.out) << c.script << (secure ? ", https" : "");
        }
    }
}

TEST_F(Http, UploadTemporaryFilesAreItsOwn) {
    platform_client();
    temp_dir other;
    const std::string victim = other.file("victim");
    write_file(victim, "keep");
    {
        // A link at the status file's name is removed, never written through.
        std::filesystem::create_symlink(victim, status);
        outcome o = call(request(), way::put, "print 201");
        EXPECT_EQ(o.c.result, 0);
        EXPECT_EQ(read_file(victim), "keep");
    }
    {
        // What cannot be removed fails the call before anything starts, and stays.
        std::filesystem::create_directory(body);
        std::remove(record.c_str());
        copy_request req = request();
        captured c = capture([&] { return fetra_http_put(&req, kPassword); });
        EXPECT_EQ(c.result, COPY_ERR_FAILED);
        EXPECT_EQ(c.out, "Error: Unable to create temporary file.\n");
        EXPECT_TRUE(read_record(record).empty());
        EXPECT_FALSE(exists(status));
        std::filesystem::remove(body);
    }
}

TEST_F(Http, ReportHttpStatusTable) {
    struct {
        int code;
        const char *text;
    } table[] = {
        {200, "200 OK\n"}, {201, "201 Created\n"}, {202, "202 Accepted\n"},
        {203, "203 Partial Information\n"}, {204, "204 No Response\n"}, {205, "205 Reset Content\n"},
        {206, "206 Partial Content\n"}, {300, "300 Multiple Choices"}, {301, "301 Moved Permanently \n"},
        {302, "302 Found \n"}, {303, "303 See Other \n"}, {304, "304 Not Modified \n"}, {305, "305 Use Proxy \n"},
        {307, "307 Temporary Redirect\n"}, {400, "Error:400 Bad Request\n"}, {401, "Error:401 Unauthorized\n"},
        {402, "Error:402 Payment Required\n"}, {403, "Error:403 Forbidden\n"}, {404, "Error:404 Not Found \n"},
        {405, "Error:405 Method Not Allowed\n"}, {406, "Error:406 Not Acceptable\n"},
        {407, "Error:407 Proxy Authentication Required\n"}, {408, "Error:408 Request Timeout\n"},
        {409, "Error:409 Conflict\n"}, {410, "Error:410 Gone\n"}, {411, "Error:411 Length Required\n"},
        {412, "Error:412 Precondition Failed\n"}, {413, "Error:413 Request Entity Too Large\n"},
        {414, "Error:414 Request-URI Too Long\n"}, {415, "Error:415 Unsupported Media Type\n"},
        {416, "Error:416 Requested Range Not Satisfiable\n"}, {417, "Error:417 Expectation Failed\n"},
        {500, "Error:500 Internal Server Error\n"}, {501, "Error:501 Not Implemented\n"},
        {502, "Error:502 Bad Gateway\n"}, {503, "Error:503 Service Unavailable\n"},
        {504, "Error:504 Gateway Timeout\n"}, {505, "error:505 HTTP Version Not Supported\n"},
        {306, "Unknown error\n"}, {0, "Unknown error\n"}, {-1, "Unknown error\n"}, {418, "Unknown error\n"},
        {199, "Unknown error\n"},
    };
    for (const auto &t : table) {
        captured c = capture([&] { return fetra::report_http_status(t.code); });
        const bool ok = t.code == 200 || t.code == 201 || t.code == 202;
        EXPECT_EQ(c.result, ok ? 0 : 1) << t.code;
        EXPECT_EQ(c.out, std::string(t.text) + (ok ? "" : "Copying failed.\n")) << t.code;
        EXPECT_EQ(c.err, "");
    }
}

TEST_F(Http, RefusedOperandsStartNothing) {
    platform_client();
    const std::string dash = "Error: Parameter must not begin with '-'.\n";
    const std::string held = "Error: Parameter holds a character it must not hold.\n";
    struct {
        const char *name;
        void (*spoil)(copy_request &);
        bool https_too;  // HTTPS refuses it as well (for the download)
        std::string message;
    } cases[] = {
        {"user with a leading dash", [](copy_request &r) { r.user = "-Ksecret"; }, true, dash},
        {"server with a leading dash", [](copy_request &r) { r.server = "-o/tmp/x"; }, true, dash},
        {"local path with a leading dash", [](copy_request &r) { r.local_path = "-K"; }, true, dash},
        {"remote path with a leading dash", [](copy_request &r) { r.remote_path = "-o/etc/x"; }, true, dash},
        {"user naming another host", [](copy_request &r) { r.user = "u@other"; }, true, held},
        {"server with a path", [](copy_request &r) { r.server = "h/x"; }, true, held},
        {"relative remote path", [](copy_request &r) { r.remote_path = "@evil/x"; }, false, held},
        {"VRF with a slash in the namespace words", [](copy_request &r) { r.vrf = "../x"; r.use_netns = true; },
         true, held},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        copy_request req = request();
        c.spoil(req);
        outcome g = call(req, way::get);
        EXPECT_EQ(g.c.result, COPY_ERR_NO_SHELL);
        EXPECT_EQ(g.c.out, c.message);
        outcome p = call(req, way::put, "print 200");
        EXPECT_EQ(p.c.result, COPY_ERR_FAILED);
        EXPECT_EQ(p.c.out, c.message);
        EXPECT_TRUE(g.runs.empty() && p.runs.empty());
        outcome s = https(req, way::get);
        if (c.https_too) {
            EXPECT_EQ(s.c.result, COPY_ERR_NO_SHELL);
            EXPECT_EQ(s.c.out, c.message);
            EXPECT_TRUE(s.runs.empty());
        } else {
            EXPECT_EQ(s.c.result, 0);
        }
    }
    for (way d : {way::get, way::put}) {
        copy_request req = request();
        req.local_path = nullptr;
        outcome o = call(req, d);
        EXPECT_EQ(o.c.result, COPY_ERR_FAILED);
        EXPECT_EQ(o.c.out, "Error: Missing parameter.\n");
        o = https(req, d);
        EXPECT_EQ(o.c.result, COPY_ERR_FAILED);
        EXPECT_TRUE(o.runs.empty());
    }
}

// A text that would be cut is refused whole before anything starts.
TEST_F(Http, OverlongTextsAreRefusedNotCut) {
    platform_client();
    const std::string e255 = "Error: Command exceeds 255 characters.\n", e511 = "Error: Command exceeds 511 characters.\n";
    // "alice:" + password + "@" at 255 and at 256 characters.
    const std::string pw_fits(255 - 7, 'p'), pw_over = pw_fits + "p";
    // Remote paths that bring each command line to 511 and 512 characters.
    // The limits see the credentials where the URL and "-u" have always carried them, and not
    // the words that the library adds of its own ("-q", the protocol, redirect and time options).
    const std::size_t get_fixed = with_tool({"T", "-f", "", "-o", kLocal}).size() - std::string(" -q").size() +
                                  (std::string("http://alice:") + kPassword + "@192.0.2.10:8080").size();
    const std::string get_fits = std::string("/").append(511 - get_fixed - 1, 'r'), get_over = get_fits + "r";
    const std::string body_words = " -o " + body + " -w %{http_code}";
    const std::size_t put_fixed =
        with_tool({"T", "-f", "-4", "-#", "-u", std::string("alice:") + kPassword, "-F",
                   std::string("filename=@") + kLocal, "--url", "http://192.0.2.10:8080"})
            .size() -
        std::string(" -q").size() + body_words.size();
    const std::string put_fits = std::string("/").append(511 - put_fixed - 1, 'r'), put_over = put_fits + "r";
    const std::string vrf_fits(255 - std::string("sudo ip netns exec ").size(), 'v'), vrf_over = vrf_fits + "v";

    struct {
        const char *name;
        way d;
        std::string password, remote, vrf;
        bool netns;
        std::string refusal;
    } cases[] = {
        {"download credentials", way::get, pw_over, "/img.bin", "red", false, e255 + "\n"},
        {"download command", way::get, kPassword, get_over, "red", false, e511 + "\n"},
        {"download namespace words", way::get, kPassword, "/img.bin", vrf_over, true, e255 + "\n"},
        {"upload credential words", way::put, pw_over.substr(3), "/img.bin", "red", false, e255},
        {"upload command with its status capture", way::put, kPassword, put_over, "red", false, e511},
        {"upload namespace words", way::put, kPassword, "/img.bin", vrf_over, true, e255},
    };
    // The upload's credential words as one text: nothing (no "-v"), " -u alice:" and the password.
    ASSERT_EQ(std::string(" -u alice:").size() + pw_over.substr(3).size(), 256u);
    // Without the context library any VRF name goes and nothing is published.
    without_vrf_contexts();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        copy_request req = request(c.vrf.c_str());
        req.use_netns = c.netns;
        std::string fits_pw = c.password, fits_remote = c.remote, fits_vrf = c.vrf;
        if (c.password.size() > 200) fits_pw.pop_back();
        if (c.remote.size() > 200) fits_remote.pop_back();
        if (c.vrf.size() > 200) fits_vrf.pop_back();
        const bool put = c.d == way::put;
        req.password = fits_pw.c_str();
        req.remote_path = fits_remote.c_str();
        req.vrf = fits_vrf.c_str();
        outcome ok = call(req, c.d, "print 200", fits_pw.c_str());
        EXPECT_EQ(ok.c.result, 0) << ok.c.out;
        EXPECT_EQ(ok.runs.size(), 1u);
        req.password = c.password.c_str();
        req.remote_path = c.remote.c_str();
        req.vrf = c.vrf.c_str();
        outcome o = call(req, c.d, "print 200", c.password.c_str());
        EXPECT_EQ(o.c.result, put ? COPY_ERR_FAILED : COPY_ERR_NO_SHELL);
        EXPECT_EQ(o.c.out, c.refusal);
        EXPECT_TRUE(o.runs.empty());
    }
}

TEST_F(Http, NothingIsLeftBehind) {
    platform_client();
    const std::string scripts[] = {"print 201", "print 404", "exit 22", "", "signal 9"};
    for (const auto &script : scripts) {
        for (way d : {way::get, way::put}) {
            expect_nothing_left_behind(
                [&] {
                    call(request(), d, script);
                    https(request(), d, script);
                },
                script);
        }
    }
}

// The platform's curl runs the stock one, never itself, with the words it was given, in the
// context that QUEN_CONTEXT names.
TEST_F(Http, PlatformCurlRunsTheStockOne) {
    const std::string stand_in = platform_bin() + "/curl";
    scoped_env first_on_path("PATH", stand_in.substr(0, stand_in.rfind('/')) + ":" + bin + ":/usr/bin:/bin");
    struct {
        std::optional<std::string> context;
        int status;
    } cases[] = {{std::nullopt, 0}, {"", 0}, {"7", 0}, {"7x", 1 << 8}, {"-7", 1 << 8}, {"99", 1 << 8}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.context.value_or("unset"));
        scoped_env context("QUEN_CONTEXT", c.context);
        std::remove(record.c_str());
        captured r = capture([&] {
            return fetra::shell_status(fetra::run_command(fetra::command{{stand_in, "-f", "a b", "-o", kLocal}}));
        });
        EXPECT_EQ(r.result, c.status) << r.err;
        std::vector<fake_run> runs = read_record(record);
        if (c.status != 0) {
            EXPECT_TRUE(runs.empty());
            continue;
        }
        ASSERT_EQ(runs.size(), 1u);
        EXPECT_EQ(runs[0].argv, (words{"curl", "-f", "a b", "-o", kLocal}));
    }
}

class Https : public Http {};

TEST_F(Https, Words) {
    const std::string url4 = "https://192.0.2.10//img.bin", get6 = "https://[2001:db8::1]//img.bin";
    const std::string put6 = "https://[2001:db8::1]/img.bin";
    const std::string form = std::string("filename=@") + kLocal;
    struct {
        const char *name;
        way d;
        bool v6, tool, netns;
        words argv;
    } cases[] = {
        {"download, IPv4", way::get, false, true, false, {"T", "+K", "-f", "+protos", "+redirs", "+limits", "-#", url4, "-o", kLocal}},
        {"download, IPv6", way::get, true, true, false,
         {"T", "+K", "-f", "+protos", "+redirs", "+limits", "-#", "-6", get6, "-o", kLocal}},
        {"upload, IPv4", way::put, false, true, false, {"T", "+K", "-f", "+protos", "+limits", "-F", form, url4}},
        {"upload, IPv6", way::put, true, true, false,
         {"T", "+K", "-f", "+protos", "+limits", "-6", "-#", "-F", form, "--url", put6}},
        {"download, stock client", way::get, false, false, false,
         {"curl", "+K", "-f", "+protos", "+redirs", "+limits", "-#", url4, "-o", kLocal}},
        {"upload, IPv6, in the namespace although the tool is there", way::put, true, true, true,
         {"sudo", "ip", "netns", "exec", "red", "curl", "+K", "-f", "+protos", "+limits", "-6", "-#", "-F", form, "--url", put6}},
        {"download, in the namespace", way::get, false, false, true,
         {"sudo", "ip", "netns", "exec", "red", "curl", "+K", "-f", "+protos", "+redirs", "+limits", "-#", url4, "-o", kLocal}},
    };
    scoped_env read_stdin("FAKE_STDIN", "1");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        platform_client(c.tool);
        copy_request req = request("red", c.v6);
        req.use_netns = c.netns;
        req.debug = true;
        req.src_ifindex = 3;  // not read: the context comes from the VRF
        // The upload reports the status the server answered, as the HTTP upload does.
        const bool put = c.d == way::put;
        outcome o = https(req, c.d, put ? "print 201" : "");
        EXPECT_EQ(o.c.result, 0);
        ASSERT_EQ(o.runs.size(), 1u);
        EXPECT_EQ(o.runs[0].argv, put ? captured_upload(c.argv) : tool_words(c.argv));
        EXPECT_EQ(o.runs[0].stdin_text.value_or("(none)"), kConfig);
        EXPECT_EQ(o.runs[0].env.at("QUEN_CONTEXT"), "7");
        EXPECT_EQ(o.runs[0].env.count("QUEN_SSH_VRFID"), 0u);
        EXPECT_EQ(o.c.out, std::string("uriparse status:0x0, ip_version:") + (c.v6 ? "6" : "4") + "\nCommand:" +
                               with_tool(c.argv) + "\n" + (put ? "201 Created\n" : ""));
    }
}

// Every process's argument vector is readable by every local user, and sudo logs its own: no word
// of any curl command holds the password in any form, every URL names its scheme, and every
// command speaks its one protocol only.
TEST_F(Https, NoWordHoldsTheCredentialsAndEveryUrlItsScheme) {
    const std::string pw = "Pa@ss:w/d";
    const std::string forms[] = {pw, fetra::percent_encode(pw), fetra::base64_encode("alice:" + pw)};
    for (bool secure : {false, true}) {
        for (way d : {way::get, way::put}) {
            for (bool tool : {false, true}) {
                for (bool netns : {false, true}) {
                    for (bool v6 : {false, true}) {
                        SCOPED_TRACE(std::string(secure ? "https" : "http") + (d == way::get ? " get" : " put") +
                                     (tool ? ", tool" : "") + (netns ? ", netns" : "") + (v6 ? ", IPv6" : ""));
                        platform_client(tool);
                        copy_request req = request("red", v6);
                        req.password = pw.c_str();
                        req.use_netns = netns;
                        outcome o = secure ? https(req, d, "print 200") : call(req, d, "print 200", pw.c_str());
                        ASSERT_EQ(o.runs.size(), 1u) << o.c.out;
                        const words &argv = o.runs[0].argv;
                        for (const std::string &w : argv)
                            for (const std::string &f : forms) EXPECT_EQ(w.find(f), std::string::npos) << w;
                        const std::string scheme = secure ? "https://" : "http://";
                        bool url = false;
                        for (const std::string &w : argv) {
                            if (w.find("192.0.2.10") == std::string::npos && w.find("2001:db8::1") == std::string::npos) continue;
                            EXPECT_EQ(w.rfind(scheme, 0), 0u) << w;
                            url = true;
                        }
                        EXPECT_TRUE(url);
                        // The HTTP download may be upgraded by a redirect to HTTPS, nothing else.
                        EXPECT_EQ(word_after(argv, "--proto"), secure ? "=https" : d == way::get ? "=http,https" : "=http");
                        // curl reads "-q" only as its first word: no .curlrc of the caller's.
                        const std::size_t program = netns ? 5 : 0;
                        ASSERT_GT(argv.size(), program + 1);
                        EXPECT_EQ(argv[program].substr(argv[program].rfind('/') + 1), "curl");
                        EXPECT_EQ(argv[program + 1], "-q");
                        EXPECT_NE(std::find(argv.begin(), argv.end(), "-g"), argv.end());
                    }
                }
            }
        }
    }
}

TEST_F(Https, CredentialsAndResults) {
    platform_client();
    struct {
        const char *name;
        const char *user, *password;
        std::optional<std::string> shell_context;
        std::string config;  // on curl's standard input; "" for none
    } cases[] = {
        {"no password: no credentials", "alice", nullptr, std::nullopt, ""},
        {"empty password", "alice", "", std::nullopt, "user = \"alice:\"\n"},
        {"empty user", "", kPassword, std::nullopt, ""},
        {"a password that would name another host", "alice", "pa@ss/#", std::nullopt, "user = \"alice:pa@ss/#\"\n"},
        {"the shell's context changes nothing", "alice", "", "9", "user = \"alice:\"\n"},
    };
    scoped_env read_stdin("FAKE_STDIN", "1");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<scoped_env> shell;
        if (c.shell_context) shell.emplace("QUEN_CONTEXT", *c.shell_context);
        copy_request req = request(c.shell_context ? nullptr : "red");
        req.user = c.user;
        req.password = c.password;
        req.remote_path = "img.bin";
        outcome o = https(req, way::get);
        EXPECT_EQ(o.c.result, 0);
        ASSERT_EQ(o.runs.size(), 1u);
        const words argv = {"T", "-f", "+protos", "+redirs", "+limits", "-#", "https://192.0.2.10/img.bin", "-o", kLocal};
        words with_config = argv;
        with_config.insert(with_config.begin() + 1, "+K");
        EXPECT_EQ(o.runs[0].argv, tool_words(c.config.empty() ? argv : with_config));
        EXPECT_EQ(o.runs[0].stdin_text.value_or(""), c.config);
        EXPECT_EQ(o.runs[0].env.at("QUEN_CONTEXT"), c.shell_context.value_or("7"));
    }
    {
        copy_request req = request();
        // Read from curl's input, the credentials reach no command line: nothing in them is refused.
        req.password = "pa(s)$!%";
        for (way d : {way::get, way::put}) {
            outcome o = https(req, d, "print 200");
            EXPECT_EQ(o.c.result, 0) << o.c.out;
            EXPECT_EQ(o.runs.size(), 1u);
        }
    }
    {
        // The IPv6 upload's remote path follows the bracket directly.
        copy_request req = request("red", true);
        req.remote_path = "img.bin";
        outcome o = https(req, way::put);
        EXPECT_EQ(o.c.result, COPY_ERR_NO_SHELL);
        EXPECT_EQ(o.c.out, "Error: Parameter holds a character it must not hold.\n");
        EXPECT_TRUE(o.runs.empty());
    }
    for (const char *script : {"print curl: (60) SSL certificate problem\\n\nexit 60", "signal 15"}) {
        outcome o = https(request(), way::put, script);
        EXPECT_EQ(o.c.result, COPY_ERR_FAILED);
        EXPECT_EQ(o.c.out.back(), '\n');
    }
    {
        outcome o = https(request("black"), way::get);
        EXPECT_EQ(o.c.result, COPY_ERR_FAILED);
        EXPECT_EQ(o.c.err, "http: bad context black\n");
    }
}

// curl refuses a URL holding a blank or a control character ("URL using bad/illegal format"):
// those bytes, and every byte above 127, reach it percent-encoded; the rest, a query and a
// fragment included, as given. The checks and the limits judge the path as given.
TEST_F(Https, UrlPathsAreEncodedWhereCurlRefusesThemRaw) {
    struct {
        const char *remote, *encoded;
    } cases[] = {
        {"/a b/c\xc3\xa9.bin", "/a%20b/c%C3%A9.bin"},
        {"/t\tab\x7f\x01.bin", "/t%09ab%7F%01.bin"},
        {"/img.bin?v=a b#part 2", "/img.bin?v=a%20b#part%202"},
        {"/{a,b}[1-2]\\'\"^*", "/{a,b}[1-2]\\'\"^*"},
    };
    platform_client();
    scoped_env read_stdin("FAKE_STDIN", "1");
    for (const auto &c : cases) {
        for (bool secure : {false, true}) {
            for (way d : {way::get, way::put}) {
                SCOPED_TRACE(std::string(c.remote) + (secure ? ", https" : ", http") + (d == way::get ? " get" : " put"));
                copy_request req = request();
                req.remote_path = c.remote;
                req.debug = true;
                outcome o = secure ? https(req, d, "print 200") : call(req, d, "print 200");
                EXPECT_EQ(o.c.result, 0) << o.c.out;
                ASSERT_EQ(o.runs.size(), 1u);
                // HTTPS adds its own "/" after the host over IPv4.
                const std::string url = std::string(secure ? "https://192.0.2.10/" : "http://192.0.2.10:8080") + c.encoded;
                const words &argv = o.runs[0].argv;
                EXPECT_NE(std::find(argv.begin(), argv.end(), url), argv.end()) << joined(argv);
                EXPECT_NE(o.c.out.find(" " + url), std::string::npos) << "the trace shows the URL as it runs";
            }
        }
    }
    // The character check sees the path as given: a '%' in it is still refused.
    copy_request req = request();
    req.remote_path = "/a%20b";
    outcome o = call(req, way::get);
    EXPECT_EQ(o.c.result, COPY_ERR_NO_SHELL);
    EXPECT_TRUE(o.runs.empty());
}

} // namespace
