// Servers that accept a connection and then say nothing, against the real clients: every call
// ends as a failure, with the client's own message, well within 120 s, and leaves the old file
// and no client behind. The silent sockets listen in the lab's namespace and never accept; the
// HTTPS server at OTHER_SERVER passes its requests on to one of them, so that one copy stalls
// after its handshake. The calls run side by side, each in a child process of its own (calls
// must not overlap within one process), so that the program takes about as long as its slowest.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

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

// In the lab's namespace, where nothing else listens.
const std::string kSilent = "127.0.0.8";
constexpr auto kBound = std::chrono::seconds(120);

class SilentLab : public web_lab_test {
  protected:
    SilentLab() : web_lab_test(400) {}
};

struct silent_case {
    const char *name;
    protocol p;
    way d;
    bool password;   // held: the dialogue answers the client
    bool use_netns;  // the stock client through sudo ip netns exec
    std::string server, remote_path;
    int result;
    std::string message;  // in what the call printed
};

// What one call did in its child process.
struct outcome {
    captured c;
    long milliseconds = -1;
};

// Runs the call of c in a child process that writes its outcome below dir, and returns its pid.
pid_t start_case(const silent_case &c, const copy_request &req, const std::string &dir, const std::string &password) {
    const pid_t pid = fork();
    if (pid != 0) return pid;
    int code = 1;
    try {
        std::optional<held_password> held;
        if (c.password) held.emplace(password);
        const auto start = steady_clock::now();
        captured got = capture([&] { return transfer(c.p, c.d, req); });
        const long ms = std::chrono::duration_cast<std::chrono::milliseconds>(steady_clock::now() - start).count();
        write_file(dir + "/out", got.out);
        write_file(dir + "/err", got.err);
        write_file(dir + "/result", std::to_string(got.result) + " " + std::to_string(ms));
        code = 0;
    } catch (...) {
    }
    _exit(code);
}

outcome read_outcome(const std::string &dir) {
    outcome o;
    if (!exists(dir + "/result")) return o;
    o.c.out = read_file(dir + "/out");
    o.c.err = read_file(dir + "/err");
    const std::string text = read_file(dir + "/result");
    o.c.result = std::stoi(text);
    o.milliseconds = std::stol(text.substr(text.find(' ') + 1));
    return o;
}

TEST_F(SilentLab, EveryClientGivesUpOnASilentServer) {
    const std::string ns = lab->get("NS");
    std::vector<int> listeners;
    for (const auto &[address, port] : std::vector<std::pair<std::string, int>>{
             {kSilent, 21}, {kSilent, 22}, {kSilent, 80}, {kSilent, 443}, {web->get("OTHER_SERVER"), std::stoi(web->get("OTHER_PORT"))}}) {
        listeners.push_back(listen_inside(ns, address, port));
        ASSERT_GE(listeners.back(), 0) << address << ":" << port;
    }
    scoped_env ca("CURL_CA_BUNDLE", web->get("CA")), stock_ftp("FETRA_TEST_STOCK_FTP", platform_bin() + "/ftp");
    write_file(local.file("up.bin"), random_bytes(4096));

    const std::string timed_out = "\nError: connection timed out\n", banner = "Connection timed out during banner exchange",
                      too_slow = "Operation too slow";
    const silent_case cases[] = {
        {"scp get, password", protocol::scp, way::get, true, false, kSilent, "/x.bin", -1, timed_out},
        {"scp put, password", protocol::scp, way::put, true, false, kSilent, "/x.bin", -1, timed_out},
        {"scp get, shell", protocol::scp, way::get, false, true, kSilent, "/x.bin", COPY_ERR_FAILED, banner},
        {"sftp get, password", protocol::sftp, way::get, true, false, kSilent, "/x.bin", -1, timed_out},
        {"sftp put, password", protocol::sftp, way::put, true, false, kSilent, "/x.bin", -1, timed_out},
        {"sftp get, batch", protocol::sftp, way::get, false, true, kSilent, "/x.bin", COPY_ERR_FAILED, banner},
        {"sftp put, batch", protocol::sftp, way::put, false, true, kSilent, "/x.bin", COPY_ERR_FAILED, banner},
        {"http get", protocol::http, way::get, false, false, kSilent, "/x.bin", COPY_ERR_FAILED, too_slow},
        {"http put", protocol::http, way::put, false, false, kSilent, "/upload.cgi/201/x.bin", COPY_ERR_FAILED, too_slow},
        {"https get, no handshake", protocol::https, way::get, false, false, kSilent, "x.bin", COPY_ERR_FAILED,
         "SSL connection timeout"},
        {"https put, no handshake", protocol::https, way::put, false, false, kSilent, "upload.cgi/201/x.bin", COPY_ERR_FAILED,
         "SSL connection timeout"},
        {"https get, no answer", protocol::https, way::get, false, false, web->get("OTHER_SERVER"), "x.bin", COPY_ERR_FAILED,
         too_slow},
        {"ftp get, tool", protocol::ftp, way::get, false, false, kSilent, "/x.bin", COPY_ERR_FAILED, "ftp: download of"},
        {"ftp put, stock", protocol::ftp, way::put, false, true, kSilent, "/x.bin", COPY_ERR_FAILED, "ftp: upload of"},
    };

    const std::string user = lab->get("USER"), vrf = lab->get("VRF"), password = lab->password();
    std::vector<pid_t> pids;
    std::vector<std::string> dirs;
    std::vector<copy_request> requests;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const silent_case &c = cases[i];
        dirs.push_back(local.file("case" + std::to_string(i)));
        fs::create_directories(dirs.back() + "/dest");
        write_file(dirs.back() + "/dest/x.bin", "the old file");
        copy_request r = {};
        r.server = c.server.c_str();
        r.remote_path = c.remote_path.c_str();
        r.local_path = kept.keep(c.d == way::get ? dirs.back() + "/dest/x.bin" : local.file("up.bin"));
        r.user = c.p == protocol::scp || c.p == protocol::sftp || c.p == protocol::ftp ? user.c_str() : "";
        if (c.p == protocol::ftp) r.password = password.c_str();
        r.vrf = vrf.c_str();
        r.use_netns = c.use_netns;
        requests.push_back(r);
        pids.push_back(start_case(c, requests.back(), dirs.back(), password));
        ASSERT_GT(pids.back(), 0);
    }

    // Every child has its end well after the clients' own; a child still running then is killed.
    const auto end = steady_clock::now() + kBound + std::chrono::seconds(30);
    std::set<pid_t> running(pids.begin(), pids.end());
    while (!running.empty() && steady_clock::now() < end) {
        for (auto it = running.begin(); it != running.end();) it = waitpid(*it, nullptr, WNOHANG) == *it ? running.erase(it) : ++it;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    for (pid_t pid : running) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }

    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const silent_case &c = cases[i];
        SCOPED_TRACE(c.name);
        const outcome o = read_outcome(dirs[i]);
        outputs.push_back(o.c.out + o.c.err);
        ASSERT_GE(o.milliseconds, 0) << "the call did not end";
        std::printf("%-26s %6ld ms\n", c.name, o.milliseconds);
        EXPECT_LT(o.milliseconds, std::chrono::milliseconds(kBound).count());
        EXPECT_EQ(o.c.result, c.result) << o.c.out << o.c.err;
        EXPECT_NE((o.c.out + o.c.err).find(c.message), std::string::npos) << o.c.out << o.c.err;
        EXPECT_EQ(read_file(dirs[i] + "/dest/x.bin"), "the old file");
        std::set<std::string> names;
        for (const auto &e : fs::directory_iterator(dirs[i] + "/dest")) names.insert(e.path().filename().string());
        EXPECT_EQ(names, std::set<std::string>{"x.bin"}) << "something was left beside the destination";
    }
    // Another test program on this machine may be talking to the same silent addresses in its
    // own lab: only the clients that name this test's user or files count.
    const auto ours = [&](const std::string &server) {
        std::string all;
        for (int pid : processes_mentioning(server)) {
            const std::string cmdline = read_file("/proc/" + std::to_string(pid) + "/cmdline");
            if (cmdline.find(local.path()) != std::string::npos || cmdline.find(user + "@") != std::string::npos)
                all += "\n" + cmdline;
        }
        return all;
    };
    for (const std::string &server : {kSilent, web->get("OTHER_SERVER")}) {
        const auto until = steady_clock::now() + std::chrono::seconds(5);
        while (!ours(server).empty() && steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(ours(server), "") << "a client is still running";
    }
    for (int fd : listeners) close(fd);
}

} // namespace
