// fetra copy against a real tftpd-hpa: the URL on either side, IPv4 and IPv6, the bytes compared;
// and SIGTERM and SIGHUP to fetra in the middle of real TFTP, FTP and HTTP downloads.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <pty.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support.h"
#include "downloads.h"
#include "support/lab.h"
#include "support/tftpd.h"

using namespace testing_support;

namespace {

// Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) of "text" + string.
// With words, source is the quoted words between "copy" and the log: "a' 'b' '--opt' 'v".
int fetra(const std::string &source, const std::string &dest, const std::string &log, bool words = false) {
    std::string cmd;
    for (const std::string &piece : {std::string("'"), build_path("cli/fetra"), std::string("' copy '"), source,
                                     std::string(words ? "" : "' '"), dest, std::string("' >>'"), log,
                                     std::string("' 2>&1 </dev/null")})
        cmd += piece;
    int status = std::system(cmd.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(CliE2e, CopiesUpAndDownByUrl) {
    if (geteuid() != 0) GTEST_SKIP() << "tftpd-hpa serves from a chroot and needs root";
    struct family {
        const char *server, *in_url;
    } families[] = {{"127.0.0.1", "127.0.0.1"}, {"::1", "[::1]"}};
    for (const family &f : families) {
        SCOPED_TRACE(f.server);
        temp_dir served, here;
        int port = 0;
        auto server = tftp_server::serve(served.path(), f.server, port);
        ASSERT_TRUE(server) << "no tftpd on " << f.server;
        const std::string image = random_bytes(300000);
        std::string base = "tftp://";
        base += f.in_url;
        base += ':';
        base += std::to_string(port);
        write_file(here.file("image.bin"), image);
        const std::string log = here.file("log");
        EXPECT_EQ(fetra(here.file("image.bin"), base + "/up%20load.bin", log), 0) << read_file(log);
        EXPECT_EQ(read_file(served.path() + "/up load.bin"), image);
        // Into a directory: the file keeps its name.
        ASSERT_EQ(mkdir(here.file("back").c_str(), 0755), 0);
        EXPECT_EQ(fetra(base + "/up%20load.bin", here.file("back"), log), 0) << read_file(log);
        EXPECT_EQ(read_file(here.file("back/up load.bin")), image);
        EXPECT_EQ(fetra(base + "/no-such-file", here.file("missing"), log), 1);
        EXPECT_FALSE(exists(here.file("missing")));
        EXPECT_NE(read_file(log).find("fetra: copy failed: COPY_ERR_FAILED (0x40870004): the copy failed\n"),
                  std::string::npos)
            << read_file(log);
    }
}

// The digest of path by a tool of the system's own (sha256sum, sha512sum).
std::string system_digest(const char *tool, const std::string &path) {
    std::string cmd = tool;
    cmd += " '";
    cmd += path;
    cmd += "'";
    FILE *p = popen(cmd.c_str(), "r");
    char buf[200] = {};
    if (p) {
        if (!std::fgets(buf, sizeof buf, p)) buf[0] = '\0';
        pclose(p);
    }
    std::string line = buf;
    return line.substr(0, line.find(' '));
}

// A checked copy lands only when its bytes are the ones the user names: a download's old file
// stays on a mismatch, with nothing beside it, and an upload that does not match is not sent.
TEST(CliE2e, ADigestGatesTheCopy) {
    if (geteuid() != 0) GTEST_SKIP() << "tftpd-hpa serves from a chroot and needs root";
    temp_dir served, here;
    int port = 0;
    auto server = tftp_server::serve(served.path(), "127.0.0.1", port);
    ASSERT_TRUE(server);
    const std::string image = random_bytes(200000);
    write_file(served.path() + "/image.bin", image);
    write_file(here.file("up.bin"), image);
    const std::string sha256 = system_digest("sha256sum", here.file("up.bin")),
                      sha512 = system_digest("sha512sum", here.file("up.bin"));
    ASSERT_EQ(sha256.size(), 64u);
    std::string wrong = sha256;
    wrong[0] = wrong[0] == '0' ? '1' : '0';
    const std::string url = "tftp://127.0.0.1:" + std::to_string(port);
    struct {
        const char *name;
        bool put;
        std::string option, digest;
        int exit;
    } cases[] = {
        {"download, SHA-256", false, "--sha256", sha256, 0},
        {"download, SHA-512 in capitals", false, "--sha512", [&] {
             std::string upper = sha512;
             for (char &c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             return upper;
         }(), 0},
        {"download, another digest", false, "--sha256", wrong, 1},
        {"upload", true, "--sha256", sha256, 0},
        {"upload, another digest", true, "--sha256", wrong, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir dest;
        write_file(dest.file("image.bin"), "old");
        std::filesystem::remove(served.path() + "/sent.bin");
        const std::string log = here.file("log");
        std::filesystem::remove(log);
        const std::string source = c.put ? here.file("up.bin") : url + "/image.bin";
        const std::string target = c.put ? url + "/sent.bin" : dest.file("image.bin");
        const int rc = fetra(source + "' '" + target + "' '" + c.option + "' '" + c.digest, "", log, true);
        EXPECT_EQ(rc, c.exit) << read_file(log);
        if (c.put) {
            EXPECT_EQ(exists(served.path() + "/sent.bin"), c.exit == 0) << "an upload that does not match is not sent";
        } else {
            EXPECT_EQ(read_file(dest.file("image.bin")), c.exit == 0 ? image : "old");
            std::vector<std::string> names;
            for (const auto &e : std::filesystem::directory_iterator(dest.path())) names.push_back(e.path().filename());
            EXPECT_EQ(names, std::vector<std::string>{"image.bin"});
        }
        if (c.exit != 0) {
            EXPECT_NE(read_file(log).find("fetra: SHA-256 mismatch: expected " + wrong + ", got " + sha256 + "\n"),
                      std::string::npos)
                << read_file(log);
        }
    }
}

// On a terminal the TFTP copy shows its bytes and rate as it goes, and the line is gone when the
// outcome is printed.
TEST(CliE2e, ProgressLineShowsTheRateAndIsErased) {
    if (geteuid() != 0) GTEST_SKIP() << "tftpd-hpa serves from a chroot and needs root";
    temp_dir served, here;
    int port = 0;
    auto server = tftp_server::serve(served.path(), "127.0.0.1", port);
    ASSERT_TRUE(server);
    write_file(served.path() + "/image.bin", random_bytes(8 << 20));
    // Plain 512-byte blocks in lockstep, so that the copy lasts long enough to be drawn a few times.
    scoped_env plain("QUEN_TFTP_NEGOTIATE", "0");
    std::vector<std::string> words = {build_path("cli/fetra"), "copy",
                                      "tftp://127.0.0.1:" + std::to_string(port) + "/image.bin", here.file("image.bin")};
    std::vector<char *> argv;
    for (std::string &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        execv(argv[0], argv.data());
        _exit(127);
    }
    std::string out;
    char buf[4096];
    for (int i = 0; i < 100000; ++i) {  // ends when fetra closes the terminal (EIO)
        ssize_t n = read(master, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    close(master);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    const std::size_t done = out.find("TFTP get operation was successful");
    ASSERT_NE(done, std::string::npos) << out;
    const std::size_t rate = out.rfind("/s", done), erased = out.rfind("\r\033[K", done);
    EXPECT_NE(rate, std::string::npos) << out;
    ASSERT_NE(erased, std::string::npos) << out;
    EXPECT_LT(rate, erased);
    EXPECT_EQ(out.find('#', erased), std::string::npos) << "a bar after the erase: " << out.substr(erased);
    EXPECT_EQ(read_file(here.file("image.bin")).size(), 8u << 20);
}

// A TCP server of the test's own on a loopback address, one connection at a time, each handed
// to serve; it ends within a tenth of a second of stop() and after five minutes in any case.
class loopback_server {
  public:
    loopback_server(const char *address, int port, std::function<void(int, loopback_server &)> serve)
        : address_(address), serve_(std::move(serve)) {
        fd_ = listening(address, port);
        if (fd_ >= 0) thread_ = std::thread([this] { run(); });
    }
    ~loopback_server() {
        stop();
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) close(fd_);
    }
    loopback_server(const loopback_server &) = delete;
    loopback_server &operator=(const loopback_server &) = delete;

    bool ok() const { return fd_ >= 0; }
    const std::string &address() const { return address_; }
    int port() const { return port_of(fd_); }
    void stop() { stopped_ = true; }
    bool running() const { return !stopped_ && std::chrono::steady_clock::now() < end_; }

    static int listening(const char *address, int port) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        if (fd < 0 || inet_pton(AF_INET, address, &a.sin_addr) != 1 ||
            bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 8) != 0) {
            if (fd >= 0) close(fd);
            return -1;
        }
        return fd;
    }
    static int port_of(int fd) {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        return getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0 ? ntohs(a.sin_port) : -1;
    }
    // A connection on fd within the server's time, or -1.
    int accept_one(int fd) const {
        while (running()) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 100) == 1) return accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        }
        return -1;
    }
    // A line from the client (CRLF or LF dropped); false when it hangs up or time runs out.
    bool read_line(int fd, std::string &line) const {
        line.clear();
        while (running()) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 100) != 1) continue;
            char c;
            if (read(fd, &c, 1) != 1) return false;
            if (c == '\n') {
                if (!line.empty() && line.back() == '\r') line.pop_back();
                return true;
            }
            line += c;
        }
        return false;
    }
    static bool say(int fd, const std::string &text) {
        return send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
    }
    // Bytes, a few KiB every 20 ms, until the client goes or time runs out: a copy of minutes.
    void dribble(int fd) {
        const std::string chunk(4096, 'x');
        while (running() && say(fd, chunk)) {
            sent_ += chunk.size();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    // Waits up to 20 s for more than `over` bytes of the file to have gone out.
    bool sent_over(std::size_t over) const {
        for (int i = 0; i < 2000 && sent_ <= over; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return sent_ > over;
    }
    std::size_t sent() const { return sent_; }

  private:
    void run() {
        for (int c; (c = accept_one(fd_)) >= 0;) {
            serve_(c, *this);
            close(c);
        }
    }
    std::string address_;
    std::function<void(int, loopback_server &)> serve_;
    int fd_ = -1;
    std::atomic<bool> stopped_{false};
    std::atomic<std::size_t> sent_{0};
    const std::chrono::steady_clock::time_point end_ = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    std::thread thread_;
};

constexpr const char *kBigSize = "200000000";

// An HTTP server that answers every request with a big file, slowly.
void serve_http(int c, loopback_server &s) {
    for (std::string line; s.read_line(c, line) && !line.empty();) {
    }
    if (loopback_server::say(c, std::string("HTTP/1.1 200 OK\r\nContent-Length: ") + kBigSize + "\r\n\r\n")) s.dribble(c);
}

// An FTP server that lets anyone in and sends every file slowly, over a passive connection.
void serve_ftp(int c, loopback_server &s) {
    if (!loopback_server::say(c, "220 ready\r\n")) return;
    int data = -1;
    for (std::string line; s.read_line(c, line);) {
        const std::string verb = line.substr(0, line.find(' '));
        std::string answer = "200 ok\r\n";
        if (verb == "USER") answer = "331 password\r\n";
        else if (verb == "PASS") answer = "230 in\r\n";
        else if (verb == "PWD") answer = "257 \"/\"\r\n";
        else if (verb == "CWD") answer = "250 ok\r\n";
        else if (verb == "SIZE") answer = std::string("213 ") + kBigSize + "\r\n";
        else if (verb == "MDTM" || verb == "REST") answer = "550 no\r\n";
        else if (verb == "QUIT") answer = "221 bye\r\n";
        else if (verb == "EPSV") {
            if (data >= 0) close(data);
            data = loopback_server::listening(s.address().c_str(), 0);
            answer = "229 Entering Extended Passive Mode (|||" + std::to_string(loopback_server::port_of(data)) + "|)\r\n";
        } else if (verb == "RETR" && data >= 0) {
            if (!loopback_server::say(c, "150 here it comes\r\n")) break;
            const int d = s.accept_one(data);
            if (d >= 0) {
                s.dribble(d);
                close(d);
            }
            answer = "426 ended\r\n";
        }
        if (!loopback_server::say(c, answer) || verb == "QUIT") break;
    }
    if (data >= 0) close(data);
}

// SIGTERM or SIGHUP to fetra in the middle of a real download: fetra exits 128+n, no process of
// the copy is left, and the destination is the old file with nothing beside it. The platform
// tools are found beside a link to the library, taken first through LD_LIBRARY_PATH.
TEST(CliE2e, SigtermAndSighupEndARealDownload) {
    if (geteuid() != 0) GTEST_SKIP() << "tftpd-hpa serves from a chroot and needs root";
    temp_dir served;
    int tftp_port = 0;
    auto tftpd = tftp_server::serve(served.path(), "127.0.0.1", tftp_port);
    ASSERT_TRUE(tftpd);
    write_file(served.path() + "/image.bin", random_bytes(32 << 20));
    // Plain 512-byte blocks in lockstep: the copy lasts long enough to be ended.
    scoped_env plain("QUEN_TFTP_NEGOTIATE", "0");
    loopback_server http("127.0.0.1", 0, serve_http);
    ASSERT_TRUE(http.ok());
    // The FTP tool takes no port: port 21 of a loopback address nobody else uses.
    const std::string ftp_host = "127.31." + std::to_string(getpid() % 250 + 1) + ".9";
    loopback_server ftp(ftp_host.c_str(), 21, serve_ftp);
    ASSERT_TRUE(ftp.ok()) << "port 21 of " << ftp_host;

    struct row {
        const char *name;
        std::string url;
        const char *tool;         // linked from the platform's tools; null: none installed
        loopback_server *server;  // null: the TFTP client library copies inside fetra's process
    } rows[] = {
        {"tftp library", "tftp://127.0.0.1:" + std::to_string(tftp_port) + "/image.bin", nullptr, nullptr},
        {"ftp tool", "ftp://" + ftp_host + "/image.bin", "ftp", &ftp},
        {"http curl", "http://127.0.0.1:" + std::to_string(http.port()) + "/image.bin", nullptr, &http},
    };
    for (const row &r : rows) {
        for (int signo : {SIGTERM, SIGHUP}) {
            SCOPED_TRACE(std::string(r.name) + " " + strsignal(signo));
            temp_dir tree;
            ASSERT_EQ(mkdir(tree.file("lib").c_str(), 0755), 0);
            ASSERT_EQ(mkdir(tree.file("libexec").c_str(), 0755), 0);
            ASSERT_EQ(mkdir(tree.file("libexec/fetra").c_str(), 0755), 0);
            ASSERT_EQ(symlink(build_path("src/libfetra.so.0").c_str(), tree.file("lib/libfetra.so.0").c_str()), 0);
            if (r.tool) {
                const std::string linked = tree.file("libexec/fetra/" + std::string(r.tool));
                ASSERT_EQ(symlink((platform_bin() + "/" + r.tool).c_str(), linked.c_str()), 0);
            }
            const std::string dest_dir = tree.file("dest"), dest = dest_dir + "/image.bin", old = random_bytes(10000),
                              log = tree.file("out");
            ASSERT_EQ(mkdir(dest_dir.c_str(), 0755), 0);
            write_file(dest, old);
            std::string fetra_path = build_path("cli/fetra"), url = r.url, lib = tree.file("lib");
            const pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                setenv("LD_LIBRARY_PATH", lib.c_str(), 1);
                int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), none = open("/dev/null", O_RDONLY);
                if (out < 0 || none < 0) _exit(126);
                dup2(none, 0);
                dup2(out, 1);
                dup2(out, 2);
                execl(fetra_path.c_str(), fetra_path.c_str(), "copy", url.c_str(), dest.c_str(), static_cast<char *>(nullptr));
                _exit(127);
            }
            bool under_way = false;
            if (!r.server) {
                for (int i = 0; i < 2000 && !under_way; ++i) {
                    under_way = read_file(log).find("Copying Started") != std::string::npos;
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
            } else {
                under_way = r.server->sent_over(r.server->sent() + (64 << 10));
            }
            EXPECT_TRUE(under_way) << read_file(log);
            EXPECT_EQ(kill(pid, signo), 0);
            int status = 0, waited = 0;
            for (; waited < 1500 && waitpid(pid, &status, WNOHANG) != pid; ++waited)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (waited == 1500) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                ADD_FAILURE() << "fetra did not end within 15 s: " << read_file(log);
            }
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + signo) << status << read_file(log);
            EXPECT_EQ(read_file(log).find("successful"), std::string::npos) << read_file(log);
            EXPECT_TRUE(no_process_mentions(dest_dir, std::chrono::seconds(3))) << "a process of the copy is left";
            EXPECT_TRUE(read_file(dest) == old) << "the old file changed";
            EXPECT_EQ(listing(dest_dir), std::set<std::string>{"image.bin"});
        }
    }
}

} // namespace
