// Where the transfers meet the edges of their clients and servers, against the lab's real
// servers: redirects followed whole with the credentials kept at their host, redirects that
// must fail, a batch upload of nothing, recursive downloads on the password paths, a server
// that allows one try, and sftp's own line length. Every copy is checked byte for byte.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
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
using std::chrono::steady_clock;

namespace {

// A plain HTTP server of the test's own on another address of the lab's namespace, standing
// for another host: it answers GET with the files it was given (404 otherwise) and keeps every
// byte that reached it.
class recording_server {
  public:
    recording_server(const std::string &ns, const std::string &address, int port) : fd_(listen_inside(ns, address, port)) {
        if (fd_ >= 0) thread_ = std::thread([this] { serve(); });
    }
    ~recording_server() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) close(fd_);
    }
    recording_server(const recording_server &) = delete;
    recording_server &operator=(const recording_server &) = delete;

    bool ok() const { return fd_ >= 0; }
    void serve_file(const std::string &path, const std::string &body) {
        std::lock_guard<std::mutex> hold(mutex_);
        files_[path] = body;
    }
    std::string received() const {
        std::lock_guard<std::mutex> hold(mutex_);
        return received_;
    }

  private:
    void serve() {
        const auto end = steady_clock::now() + std::chrono::minutes(10);
        while (!stop_ && steady_clock::now() < end) {
            pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            answer(c);
            close(c);
        }
    }
    void answer(int c) {
        std::string request;
        const auto end = steady_clock::now() + std::chrono::seconds(5);
        while (request.find("\r\n\r\n") == std::string::npos && steady_clock::now() < end) {
            pollfd p = {c, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char buf[4096];
            const ssize_t n = read(c, buf, sizeof buf);
            if (n <= 0) break;
            request.append(buf, static_cast<std::size_t>(n));
        }
        std::string reply = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        {
            std::lock_guard<std::mutex> hold(mutex_);
            received_ += request;
            const std::size_t sp = request.find(' '), sp2 = sp == std::string::npos ? sp : request.find(' ', sp + 1);
            if (request.compare(0, 4, "GET ") == 0 && sp2 != std::string::npos) {
                auto it = files_.find(request.substr(sp + 1, sp2 - sp - 1));
                if (it != files_.end())
                    reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(it->second.size()) +
                            "\r\nConnection: close\r\n\r\n" + it->second;
            }
        }
        for (std::size_t sent = 0; sent < reply.size();) {
            const ssize_t n = send(c, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
    }

    int fd_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::map<std::string, std::string> files_;
    std::string received_;
};

// The names in a directory.
std::set<std::string> names_in(const std::string &dir) {
    std::set<std::string> names;
    for (const auto &e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

// Every path below dir with its content ("" for a directory).
std::map<std::string, std::string> tree_of(const std::string &dir) {
    std::map<std::string, std::string> tree;
    for (const auto &e : fs::recursive_directory_iterator(dir))
        tree[e.path().string()] = e.is_regular_file() ? read_file(e.path().string()) : "";
    return tree;
}

std::size_t count_of(const std::string &text, const std::string &what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

class LimitsLab : public web_lab_test {
  protected:
    LimitsLab() : web_lab_test(240) {}

    void SetUp() override {
        web_lab_test::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        trust_test_ca();
    }

    void TearDown() override {
        web_lab_test::TearDown();
        if (!lab || !lab->ok() || !web || !web->ok()) return;
        const std::string pw = web->password(), encoded = fetra::percent_encode(pw);
        const std::string basic = fetra::base64_encode(web->get("USER") + ":" + pw);
        for (const std::string &out : outputs) {
            EXPECT_EQ(out.find(pw), std::string::npos) << "an output holds the web password";
            EXPECT_EQ(out.find(encoded), std::string::npos) << "an output holds the encoded web password";
            EXPECT_EQ(out.find(basic), std::string::npos) << "an output holds user:password in base64";
        }
        const std::string logs = web->logs();
        EXPECT_EQ(logs.find(pw), std::string::npos) << "the web server's logs hold the password";
        EXPECT_EQ(logs.find(encoded), std::string::npos) << "the web server's logs hold the encoded password";
        expect_clients_gone_and_state_kept();
    }

    // A download from the web server at 127.0.0.1 with its user and password, through the
    // platform's curl, into local file `name`.
    captured web_get(bool https, const std::string &path, const std::string &name) {
        const std::string user = web->get("USER"), password = web->password();
        copy_request r = {};
        r.server = "127.0.0.1";
        r.remote_path = kept.keep(path);
        r.local_path = kept.keep(local.file(name));
        r.vrf = kept.keep(lab->get("VRF"));
        r.user = kept.keep(user);
        r.password = kept.keep(password);
        return lab_test::copy(https ? protocol::https : protocol::http, way::get, r);
    }

    // The access log's lines that hold text, once it has written at least `least` of them
    // (it writes in batches), or whatever it holds after 10 s.
    std::size_t access_log_count(const std::string &text, std::size_t least) const {
        const auto end = steady_clock::now() + std::chrono::seconds(10);
        std::size_t n = count_of(read_file(web->get("ACCESS_LOG")), text);
        while (n < least && steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            n = count_of(read_file(web->get("ACCESS_LOG")), text);
        }
        return n;
    }
};

// Each download starts over an old file, which only the whole new one may replace; a redirect
// to another host reaches it without any credentials.
TEST_F(LimitsLab, RedirectsAreFollowedWholeAndCredentialsStayWithTheirHost) {
    recording_server other(lab->get("NS"), web->get("OTHER_SERVER"), std::stoi(web->get("OTHER_PORT")));
    ASSERT_TRUE(other.ok());
    const std::string pw = web->password();
    const std::vector<std::string> secrets = {pw, fetra::percent_encode(pw), fetra::base64_encode(web->get("USER") + ":" + pw)};
    int n = 0;
    for (bool https : {false, true}) {
        for (const char *code : {"301", "302"}) {
            for (bool same_host : {true, false}) {
                const std::string name = std::string(https ? "s" : "p") + code + (same_host ? "same" : "other") + ".bin";
                SCOPED_TRACE(name);
                const std::string data = random_bytes(300000 + 1000 * n++);
                if (same_host) web->put_file(name, data);
                else other.serve_file("/" + name, data);
                const std::string dir = local.file("r" + std::to_string(n));
                fs::create_directories(dir);
                write_file(dir + "/" + name, "old");
                const std::string before_other = other.received();

                const std::string path = std::string(https ? "" : "/") + "moved/" + code + (same_host ? "/same/" : "/other/") + name;
                captured r = web_get(https, path, "r" + std::to_string(n) + "/" + name);
                EXPECT_EQ(r.result, 0) << r.out << r.err;
                EXPECT_EQ(r.out, "");
                EXPECT_TRUE(read_file(dir + "/" + name) == data) << "the copy differs";
                EXPECT_EQ(names_in(dir), std::set<std::string>{name});
                const std::string reached = other.received().substr(before_other.size());
                if (same_host) {
                    EXPECT_EQ(reached, "") << "the other host was reached";
                    continue;
                }
                EXPECT_NE(reached.find("GET /" + name + " "), std::string::npos) << reached;
                for (const std::string &secret : secrets)
                    EXPECT_EQ(reached.find(secret), std::string::npos) << "the credentials reached another host: " << reached;
                EXPECT_EQ(lower(reached).find("authorization:"), std::string::npos) << reached;
            }
        }
    }
}

TEST_F(LimitsLab, RedirectsThatMustNotBeFollowedFailAndKeepTheOldFile) {
    web->put_file("plain.bin", random_bytes(20000));
    struct {
        const char *why;
        bool https;
        std::string path, message;
        std::string request;  // what the server must have been asked
        std::size_t asked;    // and how often
    } cases[] = {
        {"http loop", false, "/moved/loop/http", "Maximum (5) redirects followed", "GET /moved/loop/http ", 6},
        {"https loop", true, "moved/loop/https", "Maximum (5) redirects followed", "GET /moved/loop/https ", 6},
        {"https to http", true, "moved/302/plain/plain.bin", "Protocol \"http\" not supported or disabled",
         "GET /files/plain.bin ", 0},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        const std::string dir = local.file("f" + std::to_string(++n));
        fs::create_directories(dir);
        write_file(dir + "/old.bin", "the old image");
        captured r = web_get(c.https, c.path, "f" + std::to_string(n) + "/old.bin");
        EXPECT_EQ(r.result, COPY_ERR_FAILED);
        EXPECT_EQ(r.out, "\n");
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(read_file(dir + "/old.bin"), "the old image");
        EXPECT_EQ(names_in(dir), std::set<std::string>{"old.bin"});
        EXPECT_EQ(access_log_count(c.request, c.asked), c.asked) << read_file(web->get("ACCESS_LOG"));
    }
}

// Through real sudo (the namespace's key login) and through the platform's tool with the key
// client first on PATH.
TEST_F(LimitsLab, SftpBatchUploadOfAMissingFileFailsAndStoresNothing) {
    use_path(lab->get("KEY_BIN"));
    fs::create_directories(remote("up"));
    lab->give_to_user(remote("up"));
    for (bool use_netns : {true, false}) {
        SCOPED_TRACE(use_netns ? "sudo ip netns exec" : "platform tool");
        const std::string name = use_netns ? "netns.bin" : "tool.bin";
        copy_request req = request("up/" + name, "never-made.bin");
        req.use_netns = use_netns;
        req.debug = false;
        captured c = copy(protocol::sftp, way::put, req);
        EXPECT_EQ(c.result, COPY_ERR_FAILED);
        EXPECT_EQ(c.out, "\nsftp> put  \"" + local.file("never-made.bin") + "\"  \"" + remote("up/" + name) + "\" \n");
        EXPECT_NE(c.err.find("stat " + local.file("never-made.bin") + ": No such file or directory"), std::string::npos) << c.err;
        EXPECT_TRUE(names_in(remote("up")).empty());
        EXPECT_FALSE(exists(local.file("never-made.bin")));
    }
}

// sftp's and scp's "-r" on the password paths: every file of the tree arrives, and nothing else.
TEST_F(LimitsLab, RecursiveDownloadsWithAHeldPasswordArriveWhole) {
    held_password pw(lab->password());
    const std::vector<std::string> files = {"tree/a.txt", "tree/sub/b.bin", "tree/sub/deeper/c", "tree/with blank"};
    std::vector<std::string> contents;
    for (const auto &f : files) {
        contents.push_back(random_bytes(1000 + contents.size() * 70000));
        lab->put_remote(f, contents.back());
    }
    int n = 0;
    for (protocol p : {protocol::scp, protocol::sftp}) {
        for (bool platform : {true, false}) {
            SCOPED_TRACE(name_of(p, way::get) + (platform ? ", platform tool" : ", stock client inside"));
            use_platform_tools(platform);
            use_path(lab->get("BIN"));
            const std::string into = local.file("copy" + std::to_string(++n));
            copy_request req = request("tree", "copy" + std::to_string(n));
            req.recursive = true;
            req.debug = false;
            captured c;
            {
                std::optional<inside_netns> in;
                if (!platform) in.emplace(lab->get("NS"));
                c = copy(p, way::get, req);
            }
            EXPECT_EQ(c.result, 0) << c.out << c.err;
            EXPECT_EQ(c.out.find("Error"), std::string::npos) << c.out;
            std::map<std::string, std::string> expected;
            for (std::size_t i = 0; i < files.size(); ++i) expected[into + files[i].substr(4)] = contents[i];
            std::map<std::string, std::string> got;
            for (const auto &[path, content] : tree_of(into))
                if (fs::is_regular_file(path)) got[path] = content;
            EXPECT_TRUE(got == expected) << "the tree differs: " << got.size() << " files";
        }
    }
}

// The lab's server on ONE_TRY_SERVER allows one try, by password only: it hangs up after a
// wrong one instead of asking again.
TEST_F(LimitsLab, OneTryServerTakesAWrongPasswordAsWrong) {
    const std::string wrong = "not-" + lab->password();
    held_password pw(wrong);
    lab->put_remote("one.bin", "remote data");
    write_file(local.file("up.bin"), "local data");
    fs::create_directories(remote("one-up"));
    lab->give_to_user(remote("one-up"));
    const std::string refused = "maximum authentication attempts exceeded";
    for (protocol p : {protocol::scp, protocol::sftp}) {
        for (way d : {way::get, way::put}) {
            SCOPED_TRACE(name_of(p, d));
            const std::size_t refusals = count_of(read_file(lab->get("SSHD_LOG")), refused);
            const std::string dir = local.file(name_of(p, d)), dest = dir + "/dest.bin";
            fs::create_directories(dir);
            write_file(dest, "old");
            copy_request req = d == way::get ? request("one.bin", name_of(p, d) + "/dest.bin") : request("one-up/up.bin", "up.bin");
            req.server = kept.keep(lab->get("ONE_TRY_SERVER"));
            req.debug = false;
            captured c = copy(p, d, req);
            EXPECT_EQ(c.result, -2);
            EXPECT_NE(c.out.find("\nError: wrong password\n"), std::string::npos) << c.out;
            EXPECT_EQ(c.out.find(wrong), std::string::npos);
            EXPECT_EQ(read_file(dest), "old");
            EXPECT_EQ(names_in(dir), std::set<std::string>{"dest.bin"}) << "something was left beside the destination";
            EXPECT_TRUE(names_in(remote("one-up")).empty());
            EXPECT_TRUE(no_process_mentions(lab->get("KNOWN_HOSTS"), std::chrono::seconds(5))) << "a client is still running";
            std::size_t now = refusals;
            const auto end = steady_clock::now() + std::chrono::seconds(5);
            while ((now = count_of(read_file(lab->get("SSHD_LOG")), refused)) == refusals && steady_clock::now() < end)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            EXPECT_EQ(now, refusals + 1) << "the server did not end the login after one try";
        }
    }
}

// A directory's names and its modification time: what a refusal must leave as it was.
std::string state_of(const std::string &dir) {
    struct stat st;
    std::string state = stat(dir.c_str(), &st) == 0 ? std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) : "none";
    for (const std::string &name : names_in(dir)) state += " " + name;
    return state;
}

// sftp pastes its operands into a "get" line of at most 2047 characters and cuts the rest: the
// line as sftp receives it ("get", the quoted remote path, the quoted "./NAME" that it writes in
// the private directory where it runs) may be 2047 long, and not one more, however long the
// destination's own path.
TEST_F(LimitsLab, SftpGetLineOverItsLimitIsRefusedAndWritesNothing) {
    held_password pw(lab->password());
    lab->know_host();
    const std::string data = random_bytes(50000);
    // "get " /"<rest>" "./f.bin" is the remote path and 16 more.
    auto padded_remote = [&](std::size_t length, const std::string &tail) {
        const std::string base = lab->get("REMOTE") + "/";
        std::string path = base;
        while (path.size() + tail.size() + 2 <= length) path += "./";
        if (path.size() + tail.size() < length) path += "x";
        return path + tail;
    };
    // A destination far beyond the line's length: it is not counted.
    std::string deep = local.file("deep");
    while (deep.size() < 2100) deep += "/" + std::string(200, 'd');
    fs::create_directories(deep);
    struct {
        const char *why;
        std::string remote, dir;
        bool refused;
    } cases[] = {
        {"2047 by the remote path, a destination path of 2100", padded_remote(2047 - 16, "f.bin"), deep, false},
        {"2048 by the remote path", padded_remote(2048 - 16, "f.bin"), local.file("over-remote"), true},
        // Twenty '"' count twice once quoted: 1 over as sent.
        {"2048 once the quotes are escaped", padded_remote(2048 - 16 - 20, std::string(20, '"') + "f.bin"),
         local.file("over-quoted"), true},
    };
    lab->put_remote(cases[0].remote.substr(lab->get("REMOTE").size() + 1), data);

    for (auto &c : cases) {
        SCOPED_TRACE(c.why);
        const std::string dest = c.dir + "/f.bin";
        fs::create_directories(c.dir);
        const std::string before = state_of(c.dir);
        const std::map<std::string, std::string> server_before = tree_of(lab->get("REMOTE"));
        const std::string log_before = read_file(lab->get("SSHD_LOG"));
        copy_request req = lab_request(*lab, kept, "", dest);
        req.remote_path = c.remote.c_str();
        captured r = copy(protocol::sftp, way::get, req);
        if (!c.refused) {
            EXPECT_EQ(r.result, 0) << r.out << r.err;
            EXPECT_EQ(r.out.find("Error"), std::string::npos) << r.out;
            EXPECT_TRUE(read_file(dest) == data) << "the copy differs";
            EXPECT_EQ(names_in(c.dir), std::set<std::string>{"f.bin"});
            continue;
        }
        EXPECT_EQ(r.result, COPY_ERR_FAILED);
        EXPECT_EQ(r.out, "Error: Command exceeds 2047 characters.\n");
        EXPECT_EQ(state_of(c.dir), before) << "the destination's directory was written";
        EXPECT_TRUE(tree_of(lab->get("REMOTE")) == server_before) << "the server's files changed";
        EXPECT_EQ(read_file(lab->get("SSHD_LOG")), log_before) << "the server was reached";
    }
}

// sftp makes a relative remote path absolute with its home before it cuts its line, so the
// count cannot see the line's true length: wherever the cut falls, sftp runs in the private
// directory and can write nowhere else. The result is 0 only with the whole file in place;
// otherwise the old file stays, and nothing appears beside it or anywhere above.
TEST_F(LimitsLab, SftpCutOfARelativeRemotePathWritesOnlyTheDestination) {
    held_password pw(lab->password());
    lab->know_host();
    const std::string data = random_bytes(20000), home = lab->get("REMOTE"), name = "cut-probe.bin";
    lab->put_remote(name, data);
    // Counted: "get " "<relative>" "./f.bin", the relative path and 16 more; sftp's own line has
    // the home and a '/' besides. The cut falls in the local word, in the remote path, at its
    // edges and past both.
    auto relative_of = [&](std::size_t length) {
        std::string path;
        while (path.size() + 2 + name.size() <= length) path += "./";
        if (path.size() + name.size() < length) path += "/";
        return path + name;
    };
    // Other programs on the machine may write "/" meanwhile: only our names count there.
    auto ours_in_root = [&] {
        std::set<std::string> found;
        for (const std::string &n : names_in("/"))
            if (n.find("cut-probe") != std::string::npos || n.find("f.bin") != std::string::npos) found.insert(n);
        return found;
    };
    const std::string parent = local.path(), dir = local.file("cut");
    fs::create_directories(dir);
    int whole = 0, kept_old = 0;
    for (std::size_t counted = 2047 - home.size() - 20; counted <= 2047; counted += 2) {
        SCOPED_TRACE("line as counted: " + std::to_string(counted));
        const std::string dest = dir + "/f.bin", remote = relative_of(counted - 16);
        ASSERT_EQ(remote.size() + 16, counted);
        write_file(dest, "old");
        const std::string parent_before = state_of(parent), home_before = state_of(home);
        copy_request req = lab_request(*lab, kept, "", dest);
        req.remote_path = kept.keep(remote);
        captured r = copy(protocol::sftp, way::get, req);
        const std::string now = read_file(dest);
        EXPECT_TRUE(now == data || now == "old") << "the destination is neither the old file nor the whole new one";
        if (r.result == 0) {
            EXPECT_TRUE(now == data) << "0 without the whole file";
        }
        (now == data ? whole : kept_old)++;
        EXPECT_EQ(names_in(dir), std::set<std::string>{"f.bin"}) << r.out;
        EXPECT_TRUE(ours_in_root().empty()) << "something appeared in /: " << *ours_in_root().begin();
        EXPECT_EQ(state_of(parent), parent_before);
        EXPECT_EQ(state_of(home), home_before) << "something appeared in the server's home";
    }
    // Both ends were met: copies that fit, and copies that sftp's cut spoilt.
    EXPECT_GT(whole, 0);
    EXPECT_GT(kept_old, 0);
}

} // namespace
