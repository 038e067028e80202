// fetra copy against a real tftpd-hpa: the URL on either side, IPv4 and IPv6, the bytes compared;
// SIGTERM and SIGHUP to fetra in the middle of real TFTP, FTP and HTTP downloads; its exit codes
// against real servers, URLs that would spill a password, progress off a terminal, and the lab
// pointed at by scripts/lab env.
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

// A tree laid out as an install is: lib/ with a link to the library, libexec/fetra/ with links to
// the platform tools named. fetra run with LD_LIBRARY_PATH=lib() takes its tools from there.
struct installed_tree {
    temp_dir dir;
    bool made = true;
    explicit installed_tree(const std::vector<std::string> &tools) {
        for (const char *d : {"lib", "libexec", "libexec/fetra"}) made = made && mkdir(dir.file(d).c_str(), 0755) == 0;
        made = made && symlink(build_path("src/libfetra.so.0").c_str(), dir.file("lib/libfetra.so.0").c_str()) == 0;
        for (const std::string &t : tools)
            made = made && symlink((platform_bin() + "/" + t).c_str(), dir.file("libexec/fetra/" + t).c_str()) == 0;
    }
    bool ok() const { return made; }
    std::string lib() const { return dir.file("lib"); }
};

struct shell_run {
    int code = -1;
    std::string out;  // standard output and standard error, through one pipe
};

// A bash script run with its standard output and error on one pipe, standard input empty.
shell_run on_pipe(const std::string &script) {
    temp_dir d;
    write_file(d.file("run.sh"), script, 0700);
    shell_run r;
    FILE *p = popen(("bash '" + d.file("run.sh") + "' 2>&1 </dev/null").c_str(), "r");
    if (!p) return r;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
    const int status = pclose(p);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// Words in single quotes for bash (none of the tests' words holds one).
std::string quoted(const std::vector<std::string> &words) {
    std::string out;
    for (const std::string &w : words) {
        out += out.empty() ? "'" : " '";
        out += w;
        out += '\'';
    }
    return out;
}

// fetra as a newcomer runs the installed one against the lab: one eval, then the copy.
std::string lab_script(const std::string &lab_dir, const installed_tree &tree, const std::vector<std::string> &args) {
    return "set -e\neval \"$(" + quoted({source_path("scripts/lab"), "env", lab_dir}) + ")\"\nset +e\nLD_LIBRARY_PATH=" +
           quoted({tree.lib()}) + " " + quoted({build_path("cli/fetra")}) + " " + quoted(args) + "\n";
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
        {"download, another digest", false, "--sha256", wrong, 5},
        {"upload", true, "--sha256", sha256, 0},
        {"upload, another digest", true, "--sha256", wrong, 5},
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
            installed_tree installed(r.tool ? std::vector<std::string>{r.tool} : std::vector<std::string>{});
            ASSERT_TRUE(installed.ok());
            const temp_dir &tree = installed.dir;
            const std::string dest_dir = tree.file("dest"), dest = dest_dir + "/image.bin", old = random_bytes(10000),
                              log = tree.file("out");
            ASSERT_EQ(mkdir(dest_dir.c_str(), 0755), 0);
            write_file(dest, old);
            std::string fetra_path = build_path("cli/fetra"), url = r.url, lib = installed.lib();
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

// An HTTP server that answers every request with 404 at once.
void serve_not_found(int c, loopback_server &s) {
    for (std::string line; s.read_line(c, line) && !line.empty();) {
    }
    loopback_server::say(c, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

// Each exit code of the table in fetra --help, from a real server: tftpd-hpa through the TFTP
// tool, the lab's sshd through the SCP tool, curl against an HTTP server of the test's. 128+N
// is SigtermAndSighupEndARealDownload's. A failure leaves the destination as it was.
TEST(CliE2e, ExitCodesTellScriptsWhatHappened) {
    if (geteuid() != 0) GTEST_SKIP() << "the servers need root";
    ssh_lab lab;
    ASSERT_TRUE(lab.ok()) << lab.error();
    ASSERT_TRUE(lab.start_ftp()) << lab.error();
    lab.put_remote("image.bin", random_bytes(100000));
    temp_dir served, here;
    ASSERT_EQ(chmod(served.path().c_str(), 0777), 0);
    int port = 0;
    auto tftpd = tftp_server::serve(served.path(), "127.0.0.1", port);
    ASSERT_TRUE(tftpd);
    write_file(served.path() + "/image.bin", random_bytes(50000));
    loopback_server http("127.0.0.1", 0, serve_not_found);
    ASSERT_TRUE(http.ok());
    installed_tree tree({"quen-tftp", "quen_scp", "ftp"});
    ASSERT_TRUE(tree.ok());
    write_file(here.file("wrong-pw"), "not-the-password\n", 0600);
    write_file(here.file("up.bin"), "up");
    const std::string tftp = "tftp://127.0.0.1:" + std::to_string(port), dest = here.file("dest.bin");
    const std::string scp = "scp://" + lab.get("USER") + "@127.0.0.1" + lab.get("REMOTE") + "/image.bin";
    struct row {
        const char *name;
        std::vector<std::string> args;
        int exit;
        const char *says;
    } rows[] = {
        {"copied", {"copy", tftp + "/image.bin", dest}, 0, ""},
        {"the copy failed", {"copy", tftp + "/no-such-file", dest}, 1, "fetra: copy failed: "},
        {"usage", {"copy", tftp + "/image.bin"}, 2, "fetra: copy needs SOURCE and DEST"},
        {"login refused", {"copy", scp, dest, "--vrf", lab.get("VRF"), "--password-file", here.file("wrong-pw")}, 3,
         "fetra: copy failed: wrong password or aborted (-2)\n"},
        // FTP's clients hold no dialogue: a refused login is a failed copy.
        {"ftp login refused",
         {"copy", "ftp://" + lab.get("USER") + "@127.0.0.1/" + lab.get("REMOTE") + "/image.bin", dest, "--vrf",
          lab.get("VRF"), "--password-file", here.file("wrong-pw")},
         1, "fetra: copy failed: "},
        {"refused before anything ran", {"copy", "http://127.0.0.1:" + std::to_string(http.port()) + "/a$b", dest}, 4,
         "fetra: copy failed: COPY_ERR_NO_SHELL"},
        {"a character the library refuses", {"copy", "scp://a%40b@127.0.0.1" + lab.get("REMOTE") + "/image.bin", dest, "--vrf",
          lab.get("VRF")}, 4,
         "Error: Parameter holds a character it must not hold.\n"
         "fetra: copy failed: COPY_ERR_NO_SHELL (0x40870005): the command was not run\n"
         "fetra: the URL's user holds '@', which no user name of scp get may hold\n"},
        {"digest", {"copy", tftp + "/image.bin", dest, "--sha256", std::string(64, '0')}, 5, "fetra: SHA-256 mismatch"},
        {"local file", {"copy", here.file("no-such"), tftp + "/sent.bin"}, 6,
         "fetra: " /* the path */ },
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        write_file(dest, "old");
        const shell_run run = on_pipe(lab_script(lab.get("DIR"), tree, r.args));
        EXPECT_EQ(run.code, r.exit) << run.out;
        EXPECT_NE(run.out.find(r.says), std::string::npos) << run.out;
        if (r.exit != 0) {
            EXPECT_EQ(read_file(dest), "old");
        }
    }
    EXPECT_EQ(read_file(dest), "old");
    EXPECT_FALSE(exists(served.path() + "/sent.bin")) << "nothing is sent from a local file that is not there";
    EXPECT_NE(read_file(lab.get("FTP_LOG")).find("FAIL LOGIN"), std::string::npos) << "the FTP server refused the login";
    const shell_run missing = on_pipe(lab_script(lab.get("DIR"), tree, rows[std::size(rows) - 1].args));
    EXPECT_EQ(missing.out, "fetra: " + here.file("no-such") + ": No such file or directory\n");
}

// However a URL's login is written, no message of fetra, nor of the library and client after
// it (traces included), shows 4 bytes running of its password, as given or as decoded.
TEST(CliE2e, NoPartOfAUrlsPasswordInAnyOutput) {
    loopback_server http("127.0.0.1", 0, serve_not_found);
    ASSERT_TRUE(http.ok());
    const std::string host = "127.0.0.1:" + std::to_string(http.port());
    temp_dir here;
    write_file(here.file("up.bin"), "up");
    struct row {
        std::string url;
        std::vector<std::string> passwords;  // as written, and as meant
        bool put, debug;
    } rows[] = {
        {"http://bob:abc/TAIL@" + host + "/f", {"abc/TAIL"}, false, false},
        {"http://bob:abcdefghijkl@:/x@" + host + "/f", {"abcdefghijkl@:/x"}, false, false},
        {"http://bob:abc/TAIL@" + host + "/dir/", {"abc/TAIL"}, true, false},
        {"https://bob:se:cr@et@127.0.0.1/f", {"se:cr@et"}, false, false},
        {"http://bob:pw?query1@" + host + "/f", {"pw?query1"}, false, false},
        {"http://bob:pw%zz%4@" + host + "/f", {"pw%zz%4"}, false, false},
        // Well formed: the copy runs and fails at the server.
        {"http://bob:pa:ss:wd99@" + host + "/f", {"pa:ss:wd99"}, false, true},
        {"http://bob:p%40ss%2Fw%3Ard@" + host + "/f", {"p%40ss%2Fw%3Ard", "p@ss/w:rd"}, false, true},
        {"http://bob:p%40ss%2Fw%3Ard@" + host + "/dir/", {"p%40ss%2Fw%3Ard", "p@ss/w:rd"}, true, true},
        {"http://bob:pct%25pw@" + host + "/f", {"pct%25pw", "pct%pw"}, false, false},
        {"ftp://bob:s3cr/et@127.0.0.1/f", {"s3cr/et"}, false, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.url);
        std::vector<std::string> args = {"copy", r.put ? here.file("up.bin") : r.url, r.put ? r.url : here.file("got")};
        if (r.debug) args.push_back("--debug");
        const shell_run run = on_pipe(quoted({build_path("cli/fetra")}) + " " + quoted(args) + "\n");
        EXPECT_NE(run.code, 0) << run.out;
        EXPECT_NE(run.out.find("fetra: "), std::string::npos) << run.out;
        for (const std::string &pw : r.passwords)
            for (std::size_t i = 0; i + 4 <= pw.size(); ++i)
                EXPECT_EQ(run.out.find(pw.substr(i, 4)), std::string::npos) << "'" << pw.substr(i, 4) << "' in:\n" << run.out;
    }
}

// An HTTP server that sends 1 MiB slowly, for about 2 s, and hangs up 64 KiB before its end:
// curl draws its meter, then fails with a message of its own.
void serve_slow_and_short(int c, loopback_server &s) {
    for (std::string line; s.read_line(c, line) && !line.empty();) {
    }
    if (!loopback_server::say(c, "HTTP/1.1 200 OK\r\nContent-Length: 1048576\r\n\r\n")) return;
    const std::string chunk(64 << 10, 'x');
    for (int i = 0; i < 15 && s.running() && loopback_server::say(c, chunk); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
}

// fetra on a pseudo-terminal of its own; everything it wrote there, and its exit code.
shell_run on_terminal(std::vector<std::string> words) {
    shell_run r;
    std::vector<char *> argv;
    for (std::string &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0) return r;
    if (pid == 0) {
        execv(argv[0], argv.data());
        _exit(127);
    }
    char buf[4096];
    for (int i = 0; i < 100000; ++i) {  // ends when fetra closes the terminal (EIO)
        ssize_t n = read(master, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        r.out.append(buf, static_cast<std::size_t>(n));
    }
    close(master);
    int status = 0;
    if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) r.code = WEXITSTATUS(status);
    return r;
}

// A frame is text that a carriage return alone ends, for the next to overwrite.
bool holds_a_frame(const std::string &out) {
    for (std::size_t i = out.find('\r'); i != std::string::npos; i = out.find('\r', i + 1))
        if (i + 1 < out.size() && out[i + 1] != '\n') return true;
    return false;
}

// Off a terminal the frames of curl's meter stay out of fetra's output, and so they do with
// --quiet on a terminal; every message gets through, curl's own and fetra's.
TEST(CliE2e, ProgressStaysOffPipesAndWithQuiet) {
    loopback_server http("127.0.0.1", 0, serve_slow_and_short);
    ASSERT_TRUE(http.ok());
    temp_dir here;
    const std::string url = "http://127.0.0.1:" + std::to_string(http.port()) + "/image.bin", dest = here.file("image.bin");
    write_file(dest, "old");
    const struct {
        const char *name;
        bool terminal, quiet, frames;
    } rows[] = {
        {"terminal", true, false, true},  // the meter is there to be dropped
        {"terminal, --quiet", true, true, false},
        {"pipe", false, false, false},
        {"pipe, --quiet", false, true, false},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<std::string> words = {build_path("cli/fetra"), "copy", url, dest};
        if (r.quiet) words.push_back("--quiet");
        const shell_run run = r.terminal ? on_terminal(words) : on_pipe(quoted(words) + "\n");
        EXPECT_EQ(run.code, 1) << run.out;
        EXPECT_EQ(holds_a_frame(run.out), r.frames) << run.out;
        EXPECT_NE(run.out.find("curl: (18) "), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("fetra: copy failed: "), std::string::npos) << run.out;
        EXPECT_EQ(read_file(dest), "old");
    }
}

// The lab's clients keep the server's key in the lab: a second lab at the same address, with a
// key of its own, is reached as the first was, and the caller's known-hosts file is untouched.
TEST(CliE2e, TheLabsKnownHostsAreTheLabsOwn) {
    if (geteuid() != 0) GTEST_SKIP() << "the lab needs root";
    const char *known = "/root/.ssh/known_hosts";
    const bool had = exists(known);
    const std::string before = had ? read_file(known) : "";
    installed_tree tree({"quen_scp", "quen_sftp"});
    ASSERT_TRUE(tree.ok());
    temp_dir here;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ssh_lab lab;
        ASSERT_TRUE(lab.ok()) << lab.error();
        const std::string image = random_bytes(20000);
        lab.put_remote("image.bin", image);
        for (const char *scheme : {"scp", "sftp"}) {
            const std::string dest = here.file(std::string(scheme) + std::to_string(round));
            const shell_run run = on_pipe(lab_script(
                lab.get("DIR"), tree,
                {"copy", std::string(scheme) + "://" + lab.get("USER") + "@127.0.0.1" + lab.get("REMOTE") + "/image.bin", dest,
                 "--vrf", lab.get("VRF"), "--password-file", lab.get("PASSWORD_FILE")}));
            EXPECT_EQ(run.code, 0) << run.out;
            EXPECT_EQ(read_file(dest), image);
            // The dialogue relays the client's bar from its terminal; a pipe gets none of it.
            EXPECT_FALSE(holds_a_frame(run.out)) << run.out;
        }
    }
    EXPECT_EQ(exists(known), had);
    if (had) {
        EXPECT_EQ(read_file(known), before);
    }
}

} // namespace
