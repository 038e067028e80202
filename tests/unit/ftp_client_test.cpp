// The FTP client stand-in's refusals: words it cannot take end it with one line on standard
// error, before it connects anywhere or makes any file. Where its downloads land, against a
// minimal server on loopback: whole in place of the old file or not at all, even when killed.
// (Its transfers run end to end against a real server.)
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <set>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/command.h"
#include "core/spawn.h"
#include "downloads.h"
#include "support.h"

using namespace testing_support;

namespace {

constexpr const char *kPassword = "s3cret-pw";

std::string client() {
    const char *bin = std::getenv("FETRA_PLATFORM_BIN");
    return (bin ? std::string(bin) : build_path("platform/bin")) + "/ftp";
}

TEST(FtpClient, RefusesWordsItCannotTakeBeforeConnecting) {
    temp_dir dir;
    const std::string dest = dir.file("d.bin"), table = dir.file("table");
    write_file(table, "vrf default 1\nvrf red 7\nvrf green 9\nif 4 eth4 vrf=red up\n");
    scoped_env table_env("FETRA_PLATFORM_TABLE", table);
    struct {
        const char *name;
        std::vector<std::string> words;  // after the program, before the password
        const char *message;
    } cases[] = {
        {"too few words", {"0", "127.0.0.1", "u", dest, "/r", "-n", "0"}, "usage: ftp"},
        {"direction", {"2", "127.0.0.1", "u", dest, "/r", "-n", "0", "default", "0"}, "direction must be"},
        {"flag word", {"0", "127.0.0.1", "u", dest, "/r", "-x", "0", "default", "0"}, "the flag word must be"},
        {"debug number", {"0", "127.0.0.1", "u", dest, "/r", "-n", "yes", "0"}, "debug must be"},
        {"interface index", {"0", "127.0.0.1", "u", dest, "/r", "-n", "0", "default", "-1"}, "invalid interface index"},
        {"server naming a user", {"0", "x@127.0.0.1", "u", dest, "/r", "-n", "0", "0"}, "invalid server"},
        {"server with a path", {"0", "127.0.0.1/x", "u", dest, "/r", "-n", "0", "0"}, "invalid server"},
        {"empty server", {"0", "", "u", dest, "/r", "-n", "0", "0"}, "invalid server"},
        {"user with a line break", {"0", "127.0.0.1", "u\r\nDELE x", dest, "/r", "-n", "0", "0"}, "user name holds"},
        {"remote with a line break", {"0", "127.0.0.1", "u", dest, "/r\nDELE x", "-n", "0", "0"}, "invalid remote path"},
        {"empty remote", {"0", "127.0.0.1", "u", dest, "", "-n", "0", "0"}, "invalid remote path"},
        {"unknown VRF", {"0", "127.0.0.1", "u", dest, "/r", "-n", "0", "blue", "0"}, "no routing context named blue"},
        {"unknown interface", {"0", "127.0.0.1", "u", dest, "/r", "-n", "0", "default", "9"}, "no interface with index 9"},
        {"interface of another VRF", {"0", "127.0.0.1", "u", dest, "/r", "-n", "0", "green", "4"}, "is not in VRF"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fetra::command cmd;
        cmd.add(client());
        for (const auto &w : c.words) cmd.add(w);
        cmd.add(kPassword);
        captured out = capture([&] { return fetra::shell_status(fetra::run_command(cmd)); });
        EXPECT_EQ(out.result, 256);
        EXPECT_EQ(out.out, "");
        EXPECT_EQ(out.err.rfind("ftp: ", 0), 0u) << out.err;
        EXPECT_NE(out.err.find(c.message), std::string::npos) << out.err;
        EXPECT_EQ(out.err.find(kPassword), std::string::npos);
        EXPECT_FALSE(exists(dest));
    }
    // A password with a line break would end the PASS command early.
    fetra::command cmd{{client(), "0", "127.0.0.1", "u", dest, "/r", "-n", "0", "0", "pw\r\nDELE x"}};
    captured out = capture([&] { return fetra::shell_status(fetra::run_command(cmd)); });
    EXPECT_EQ(out.result, 256);
    EXPECT_EQ(out.err, "ftp: the password holds a control character\n");
}

// One passive binary download (RETR) on loopback port 21, served from a thread; the commands it does not
// need get a plain yes. With `stall_after` it sends that many bytes and then holds the data
// connection open and quiet until it is stopped. Every wait is bounded.
class ftp_server {
  public:
    explicit ftp_server(std::string content, long stall_after = -1)
        : content_(std::move(content)), stall_after_(stall_after) {
        listen_ = tcp_listener(21);
        thread_ = std::thread([this] { serve(); });
    }
    ~ftp_server() {
        stop_ = true;
        thread_.join();
        for (int fd : {listen_, data_listen_, control_, data_})
            if (fd >= 0) close(fd);
    }
    ftp_server(const ftp_server &) = delete;
    ftp_server &operator=(const ftp_server &) = delete;

    std::atomic<long> sent{0};  // bytes of the file sent

  private:
    static int tcp_listener(int port) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 4) != 0) ADD_FAILURE() << "listen";
        return fd;
    }
    // A connection on fd within ten seconds, its sends bounded too; -1 otherwise.
    int accept_one(int fd) {
        for (int i = 0; i < 200 && !stop_; ++i) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            timeval tv{10, 0};
            if (c >= 0) setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
            return c;
        }
        return -1;
    }
    static bool send_all(int fd, const char *p, size_t n) {
        while (n) {
            ssize_t k = send(fd, p, n, MSG_NOSIGNAL);
            if (k <= 0) return false;
            p += k;
            n -= static_cast<size_t>(k);
        }
        return true;
    }
    bool reply(const std::string &line) { return send_all(control_, (line + "\r\n").data(), line.size() + 2); }
    // The next command line, "" at the end of the connection or after about thirty seconds.
    std::string command() {
        for (int i = 0; i < 600 && !stop_; ++i) {
            const size_t nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                if (!line.empty() && line.back() == '\r') line.pop_back();
                return line;
            }
            pollfd p{control_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            char buf[512];
            ssize_t n = recv(control_, buf, sizeof buf, 0);
            if (n <= 0) return "";
            buffer_.append(buf, static_cast<size_t>(n));
        }
        return "";
    }
    void retrieve() {
        if (data_listen_ < 0 || !reply("150 Here it comes")) return;
        data_ = accept_one(data_listen_);
        if (data_ < 0) return;
        const size_t n = stall_after_ < 0 ? content_.size() : static_cast<size_t>(stall_after_);
        if (!send_all(data_, content_.data(), n)) return;
        sent = static_cast<long>(n);
        if (stall_after_ >= 0) {
            for (int i = 0; i < 600 && !stop_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            return;
        }
        close(data_);
        data_ = -1;
        reply("226 Done");
    }
    void serve() {
        control_ = accept_one(listen_);
        if (control_ < 0 || !reply("220 Ready")) return;
        for (int i = 0; i < 50; ++i) {
            const std::string line = command();
            const std::string verb = line.substr(0, line.find(' '));
            if (verb.empty()) return;
            if (verb == "USER") reply("331 Password");
            else if (verb == "PASS") reply("230 In");
            else if (verb == "PWD") reply("257 \"/\"");
            else if (verb == "SIZE") reply("213 " + std::to_string(content_.size()));
            else if (verb == "EPSV") {
                if (data_listen_ < 0) data_listen_ = tcp_listener(0);
                sockaddr_in a{};
                socklen_t len = sizeof a;
                getsockname(data_listen_, reinterpret_cast<sockaddr *>(&a), &len);
                reply("229 Passive (|||" + std::to_string(ntohs(a.sin_port)) + "|)");
            } else if (verb == "RETR") retrieve();
            else if (verb == "QUIT") {
                reply("221 Bye");
                return;
            } else if (verb == "TYPE") reply("200 Binary");
            else reply("502 No");
        }
    }

    std::string content_, buffer_;
    long stall_after_;
    int listen_ = -1, data_listen_ = -1, control_ = -1, data_ = -1;
    std::thread thread_;
    std::atomic<bool> stop_{false};
};

std::vector<std::string> download(const std::string &dest) {
    return {client(), "0", "127.0.0.1", "u", dest, "/f", "-n", "0", "default", "0", kPassword};
}

// The size of the file that process pid has open in dir, named or not; -1 while it has none.
long open_file_size(pid_t pid, const std::string &dir) {
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
        struct stat st;
        if (!ec && target.rfind(dir + "/", 0) == 0 && stat(e.path().c_str(), &st) == 0 && S_ISREG(st.st_mode))
            return static_cast<long>(st.st_size);
    }
    return -1;
}

bool makes_unnamed_files(const std::string &dir) {
    const int fd = open(dir.c_str(), O_RDWR | O_TMPFILE | O_CLOEXEC, 0600);
    if (fd >= 0) close(fd);
    return fd >= 0;
}

const std::string kOld = "the old file\n";

// The tool knows no port but 21: the test thread, the server it starts and the tool it runs go
// into a network namespace of their own, its loopback up, and the thread comes back at the end.
class FtpLanding : public ::testing::Test {
  protected:
    void SetUp() override {
        write_file(table, "vrf default 1\n");
        home_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(home_, 0);
        if (unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "no network namespace of our own: " << strerror(errno);
        const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq lo{};
        std::strcpy(lo.ifr_name, "lo");
        const bool up = s >= 0 && ioctl(s, SIOCGIFFLAGS, &lo) == 0 && (lo.ifr_flags |= IFF_UP) &&
                        ioctl(s, SIOCSIFFLAGS, &lo) == 0;
        if (s >= 0) close(s);
        ASSERT_TRUE(up) << strerror(errno);
    }
    void TearDown() override {
        if (home_ < 0) return;
        EXPECT_EQ(setns(home_, CLONE_NEWNET), 0);
        close(home_);
    }
    int home_ = -1;
    temp_dir dir, aside;
    const std::string dest = dir.file("dest"), table = aside.file("table");
    scoped_env table_env{"FETRA_PLATFORM_TABLE", table};
};

// Killed once a part of the download has been written, the tool leaves the old file as it was,
// or no file, and nothing else; while it runs, its part has no name in the directory.
TEST_F(FtpLanding, AKilledDownloadLeavesNothing) {
    if (!makes_unnamed_files(dir.path())) GTEST_SKIP() << "no unnamed files on this file system";
    const long part = 300000;
    for (bool old : {true, false}) {
        SCOPED_TRACE(old ? "old file there" : "no old file");
        std::remove(dest.c_str());
        if (old) write_file(dest, kOld, 0640);
        const std::set<std::string> before = listing(dir.path());
        ftp_server srv(pattern(1000000, 1000), part);
        const pid_t pid = start_program(download(dest), {0, 1, 2});
        ASSERT_GT(pid, 0);
        long size = -1;
        for (int i = 0; i < 1000 && size != part; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            size = open_file_size(pid, dir.path());
        }
        EXPECT_EQ(size, part);
        EXPECT_EQ(listing(dir.path()), before);
        kill(pid, SIGKILL);
        const int status = wait_for(pid);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        EXPECT_EQ(listing(dir.path()), before);
        if (old) {
            EXPECT_EQ(read_file(dest), kOld);
        }
    }
}

// A whole download replaces the old file with another one that keeps its mode, and its owner
// where that may be given; one with no old file gets what the umask leaves; a link is written
// through and stays a link.
TEST_F(FtpLanding, AWholeDownloadTakesThePlaceOfTheOldFile) {
    const std::string content = pattern(200000, 1000), target = aside.file("target");
    const passwd *nobody = getpwnam("nobody");
    const bool give_away = geteuid() == 0 && nobody;
    const mode_t mask = umask(0);
    umask(mask);
    enum kind { old_file, no_file, link_to_file } kinds[] = {old_file, no_file, link_to_file};
    for (kind k : kinds) {
        SCOPED_TRACE(k == old_file ? "old file" : k == no_file ? "no old file" : "link to a file");
        std::remove(dest.c_str());
        struct stat before{};
        int old_fd = -1;
        if (k == old_file) {
            write_file(dest, kOld, 0640);
            if (give_away) {
                ASSERT_EQ(chown(dest.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
            }
            ASSERT_EQ(stat(dest.c_str(), &before), 0);
            old_fd = open(dest.c_str(), O_RDONLY | O_CLOEXEC);
        }
        if (k == link_to_file) {
            write_file(target, kOld, 0640);
            ASSERT_EQ(symlink(target.c_str(), dest.c_str()), 0);
        }
        ftp_server srv(content);
        fetra::command cmd{download(dest)};
        captured out = capture([&] { return fetra::shell_status(fetra::run_command(cmd)); });
        EXPECT_EQ(out.result, 0) << out.err;
        EXPECT_EQ(out.err, "");
        EXPECT_EQ(listing(dir.path()), std::set<std::string>{"dest"});
        struct stat after{};
        ASSERT_EQ(lstat(dest.c_str(), &after), 0);
        if (k == link_to_file) {
            EXPECT_TRUE(S_ISLNK(after.st_mode));
            EXPECT_TRUE(read_file(target) == content);
            continue;
        }
        EXPECT_TRUE(read_file(dest) == content);
        EXPECT_EQ(after.st_mode & 07777, k == old_file ? 0640u : 0666u & ~mask);
        if (k == old_file) {
            EXPECT_EQ(after.st_uid, before.st_uid);
            EXPECT_EQ(after.st_gid, before.st_gid);
            // Replaced by another file, not overwritten: the old one stays whole to its reader.
            EXPECT_NE(after.st_ino, before.st_ino);
            char buf[64] = {};
            EXPECT_EQ(std::string(buf, static_cast<size_t>(std::max<ssize_t>(0, pread(old_fd, buf, sizeof buf, 0)))), kOld);
            close(old_fd);
        }
    }
}

// Where no file may be made in the directory, the destination is written in place, as a plain
// client would: a user who may write the file but not its directory.
TEST_F(FtpLanding, AnUnwritableDirectoryIsWrittenInPlace) {
    const passwd *nobody = getpwnam("nobody");
    if (geteuid() != 0 || !nobody) GTEST_SKIP() << "needs root and a user nobody";
    const std::string content = pattern(200000, 1000);
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(chmod(aside.path().c_str(), 0755), 0);
    write_file(dest, kOld, 0666);
    struct stat before{};
    ASSERT_EQ(stat(dest.c_str(), &before), 0);
    ftp_server srv(content);
    const std::vector<std::string> words = download(dest);
    std::vector<char *> argv;
    for (const auto &w : words) argv.push_back(const_cast<char *>(w.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        if (setgroups(0, nullptr) != 0 || setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0) _exit(77);
        execv(argv[0], argv.data());
        _exit(78);
    }
    const int status = wait_for(pid);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    struct stat after{};
    ASSERT_EQ(stat(dest.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_TRUE(read_file(dest) == content);
    EXPECT_EQ(listing(dir.path()), std::set<std::string>{"dest"});
}

} // namespace
