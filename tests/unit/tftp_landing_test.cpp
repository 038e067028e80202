// Where a TFTP download lands: whole in place of the old file or not at all, nothing left beside
// it however the transfer ends (a kill included), and links, devices, pipes and sockets written
// through rather than replaced.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <set>
#include <string>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "quen_tftp.h"
#include "downloads.h"
#include "support.h"

using namespace testing_support;

namespace {

using packet = std::string;

int udp_loopback(int *port) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), len) != 0) ADD_FAILURE() << "bind";
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    if (port) *port = ntohs(a.sin_port);
    return fd;
}

packet header(int op, unsigned n) { return {char(0), char(op), char(n >> 8), char(n & 0xff)}; }

// How the server serves the download.
struct script {
    std::string content;
    int blocks = -1;     // blocks sent before it ends; -1: all of them
    bool error = false;  // it ends with an ERROR packet, else it goes quiet (its port stays open)
};

// One download in plain 512-byte lockstep (the options ignored), served from a thread started
// after any fork, so that a child never holds it. Every wait is bounded.
class server {
  public:
    explicit server(script s) : s_(std::move(s)) { listen_ = udp_loopback(&port); }
    ~server() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        close(listen_);
        if (tid_ >= 0) close(tid_);
    }
    void start() {
        thread_ = std::thread([this] {
            acked = serve();
            done = true;
        });
    }
    // Whether the script ran to its end within about ten seconds.
    bool wait_done() {
        for (int i = 0; i < 1000 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return done;
    }

    int port = 0;
    std::atomic<int> acked{0};  // blocks the client acknowledged
    std::atomic<bool> done{false};

  private:
    bool receive(int fd, packet &p, sockaddr_in *from) {
        pollfd pfd{fd, POLLIN, 0};
        if (poll(&pfd, 1, 50) <= 0) return false;
        char buf[1024];
        socklen_t len = sizeof *from;
        ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(from), &len);
        if (n < 4) return false;
        p.assign(buf, static_cast<size_t>(n));
        return true;
    }
    void send(const sockaddr_in &to, const packet &p) {
        sendto(tid_, p.data(), p.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
    }

    int serve() {
        sockaddr_in client{};
        packet p;
        bool asked = false;
        for (int i = 0; i < 200 && !stop_ && !asked; ++i) asked = receive(listen_, p, &client) && p[1] == 1;
        if (!asked) return 0;
        tid_ = udp_loopback(nullptr);
        const size_t blocks = s_.content.size() / 512 + 1;
        int got = 0;
        for (size_t n = 1; n <= blocks; ++n) {
            if (s_.blocks >= 0 && n > static_cast<size_t>(s_.blocks)) {
                if (s_.error) send(client, header(5, 0) + "Disk on fire" + '\0');
                return got;
            }
            const packet d = header(3, static_cast<unsigned>(n)) + s_.content.substr((n - 1) * 512, 512);
            send(client, d);
            bool acknowledged = false;
            for (int i = 0; i < 40 && !stop_ && !acknowledged; ++i) {
                sockaddr_in from{};
                if (!receive(tid_, p, &from) || p[1] != 4) continue;
                const unsigned number = static_cast<unsigned char>(p[2]) << 8 | static_cast<unsigned char>(p[3]);
                if (number == n) acknowledged = true;
                else if (number == n - 1) send(client, d);  // the client timed out waiting for it
            }
            if (!acknowledged) return got;
            acked = got = static_cast<int>(n);
        }
        return got;
    }

    script s_;
    int listen_ = -1, tid_ = -1;
    std::thread thread_;
    std::atomic<bool> stop_{false};
};

std::string read_fd(int fd) {
    std::string s;
    char buf[65536];
    for (off_t at = 0;;) {
        ssize_t n = pread(fd, buf, sizeof buf, at);
        if (n <= 0) return s;
        s.append(buf, static_cast<size_t>(n));
        at += n;
    }
}

// Ends a child at the end of a scope, whatever an assertion did.
struct child_guard {
    pid_t pid;
    ~child_guard() {
        if (pid <= 0) return;
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
};

class TftpLanding : public ::testing::Test {
  protected:
    void SetUp() override {
        tftp_trace_set(nullptr, 0);
        tftp_callback_set(nullptr);
    }
    temp_dir dir;
    scoped_env timeout{"QUEN_TFTP_TIMEOUT_MS", "50"};
    scoped_env tries{"QUEN_TFTP_TRIES", "3"};
};

const std::string kOld = "the old file\n";

// However the server ends it, the destination holds the new bytes or the old ones, and the
// directory nothing else. A replaced file keeps its mode and owner; an untouched one its inode.
// 2100 blocks fill the client's buffer, so a part has been written when the error comes.
TEST_F(TftpLanding, LandsWholeOrLeavesTheOldFileAlone) {
    const std::string small = pattern(3000), big = pattern(1200000);
    const passwd *nobody = getpwnam("nobody");
    const bool give_away = geteuid() == 0 && nobody;
    const mode_t mask = umask(0);
    umask(mask);
    struct {
        const char *name;
        bool old;  // an old file is there
        script how;
        const char *text;  // nullptr: the download succeeds
    } cases[] = {
        {"whole, over an old file", true, {small}, nullptr},
        {"whole, no old file", false, {small}, nullptr},
        {"error packet after 2 blocks", true, {small, 2, true}, "Disk on fire"},
        {"quiet after 2 blocks", true, {small, 2, false}, "Transfer timed out"},
        {"error packet after a flushed part", true, {big, 2100, true}, "Disk on fire"},
        {"error packet, no old file", false, {small, 2, true}, "Disk on fire"},
        {"quiet, no old file", false, {small, 2, false}, "Transfer timed out"},
        {"quiet after a flushed part, no old file", false, {big, 2100, false}, "Transfer timed out"},
    };
    const std::string dest = dir.file("dest");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::remove(dest.c_str());
        struct stat before{};
        int old_fd = -1;
        if (c.old) {
            write_file(dest, kOld, 0640);
            if (give_away) {
                ASSERT_EQ(chown(dest.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
            }
            ASSERT_EQ(stat(dest.c_str(), &before), 0);
            old_fd = open(dest.c_str(), O_RDONLY | O_CLOEXEC);
        }
        server srv(c.how);
        srv.start();
        ASSERT_EQ(tftp_connect("127.0.0.1", srv.port), 0);
        const int r = tftp_get2("f", dest.c_str(), 0);
        srv.wait_done();

        struct stat after{};
        const bool there = stat(dest.c_str(), &after) == 0;
        if (!c.text) {
            ASSERT_EQ(r, 0) << tftp_strerror(r);
            EXPECT_TRUE(read_file(dest) == c.how.content);
            EXPECT_EQ(after.st_mode & 07777, c.old ? 0640u : 0666u & ~mask);
            if (c.old) {
                EXPECT_EQ(after.st_uid, before.st_uid);
                EXPECT_EQ(after.st_gid, before.st_gid);
                // Replaced by another file, not overwritten: the old one is whole to its reader.
                EXPECT_NE(after.st_ino, before.st_ino);
                EXPECT_EQ(read_fd(old_fd), kOld);
            }
            EXPECT_EQ(listing(dir.path()), std::set<std::string>{"dest"});
        } else {
            EXPECT_STREQ(tftp_strerror(r), c.text);
            if (c.old) {
                ASSERT_TRUE(there);
                EXPECT_EQ(read_file(dest), kOld);
                EXPECT_EQ(after.st_ino, before.st_ino);
                EXPECT_EQ(after.st_mode & 07777, 0640u);
                EXPECT_EQ(listing(dir.path()), std::set<std::string>{"dest"});
            } else {
                EXPECT_EQ(listing(dir.path()), std::set<std::string>{});
            }
        }
        if (old_fd >= 0) close(old_fd);
    }
}

// A destination that is not a regular file of its own is written through, never replaced: the
// link stays a link (a dangling one gets its target), the pipe a pipe, the socket a socket.
TEST_F(TftpLanding, WritesThroughWhatIsNotARegularFile) {
    temp_dir elsewhere;
    const std::string content = pattern(1500);
    enum kind { link_to_file, dangling_link, fifo, unix_socket };
    struct {
        const char *name;
        kind k;
        const char *text;  // nullptr: the download succeeds
    } cases[] = {
        {"link to a file", link_to_file, nullptr},
        {"dangling link", dangling_link, nullptr},
        {"named pipe with a reader", fifo, nullptr},
        {"socket", unix_socket, "Cannot write local file: No such device or address"},
    };
    const std::string dest = dir.file("dest"), target = elsewhere.file("target");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::remove(dest.c_str());
        std::remove(target.c_str());
        int reader = -1, bound = -1;
        mode_t type = S_IFLNK;
        if (c.k == link_to_file) write_file(target, kOld);
        if (c.k == link_to_file || c.k == dangling_link) {
            ASSERT_EQ(symlink(target.c_str(), dest.c_str()), 0);
        }
        if (c.k == fifo) {
            ASSERT_EQ(mkfifo(dest.c_str(), 0600), 0);
            reader = open(dest.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);  // the pipe holds 1500 bytes
            type = S_IFIFO;
        }
        if (c.k == unix_socket) {
            bound = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un a{};
            a.sun_family = AF_UNIX;
            ASSERT_LT(dest.size(), sizeof a.sun_path);
            dest.copy(a.sun_path, dest.size());
            ASSERT_EQ(bind(bound, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
            type = S_IFSOCK;
        }
        server srv({content});
        srv.start();
        ASSERT_EQ(tftp_connect("127.0.0.1", srv.port), 0);
        const int r = tftp_get2("f", dest.c_str(), 0);
        if (c.text) {
            EXPECT_STREQ(tftp_strerror(r), c.text);
        } else {
            EXPECT_EQ(r, 0) << tftp_strerror(r);
        }
        struct stat st{};
        ASSERT_EQ(lstat(dest.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & S_IFMT, type);
        EXPECT_EQ(listing(dir.path()), std::set<std::string>{"dest"});
        if (c.k == link_to_file || c.k == dangling_link) {
            EXPECT_TRUE(read_file(target) == content);
            EXPECT_EQ(std::filesystem::read_symlink(dest).string(), target);
        }
        if (reader >= 0) {
            std::string got(4096, '\0');
            ssize_t n = read(reader, got.data(), got.size());
            got.resize(n > 0 ? static_cast<size_t>(n) : 0);
            EXPECT_TRUE(got == content);
            close(reader);
        }
        if (bound >= 0) close(bound);
    }
}

// /dev/null stays the device. As root, in a child with a /dev of its own: a regression would
// otherwise replace the host's.
int download_to_dev_null(int port) {
    const bool root = geteuid() == 0;
    if (root && (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                 mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") != 0 ||
                 mknod("/dev/null", S_IFCHR | 0666, makedev(1, 3)) != 0))
        return 77;
    if (tftp_connect("127.0.0.1", port) != 0) return 10;
    if (tftp_get2("f", "/dev/null", 0) != 0) return 11;
    struct stat st;
    if (lstat("/dev/null", &st) != 0 || !S_ISCHR(st.st_mode) || st.st_rdev != makedev(1, 3)) return 12;
    if (root && listing("/dev") != std::set<std::string>{"null"}) return 13;
    return 0;
}

TEST_F(TftpLanding, DevNullStaysADevice) {
    server srv({pattern(2000)});
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) _exit(download_to_dev_null(srv.port));
    child_guard guard{pid};
    srv.start();
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    guard.pid = 0;
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no /dev of its own for the child";
    // 11: the download failed; 12: /dev/null is no longer that device; 13: something beside it.
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Where no file may be made in the directory, the destination is written in place, as a plain
// client would: a user who may write the file but not its directory.
TEST_F(TftpLanding, AnUnwritableDirectoryIsWrittenInPlace) {
    const std::string content = pattern(1500), dest = dir.file("dest");
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    write_file(dest, kOld, 0666);
    struct stat before{};
    ASSERT_EQ(stat(dest.c_str(), &before), 0);
    server srv({content});
    srv.start();
    const std::optional<int> r = as_nobody_without_processes([&] {
        return tftp_connect("127.0.0.1", srv.port) == 0 ? tftp_get2("f", dest.c_str(), 0) : -1;
    });
    if (!r) GTEST_SKIP() << "cannot become nobody";
    EXPECT_EQ(*r, 0) << tftp_strerror(*r);
    struct stat after{};
    ASSERT_EQ(stat(dest.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_TRUE(read_file(dest) == content);
    EXPECT_EQ(listing(dir.path()), std::set<std::string>{"dest"});
}

// A child killed in the middle of a download, after a part has been written (2100 blocks fill
// its buffer), leaves the old file as it was and nothing else; while it runs, its partial file
// is in the directory's file system but has no name there.
TEST_F(TftpLanding, AKilledDownloadLeavesNothing) {
    const std::string dest = dir.file("dest");
    for (bool old : {true, false}) {
        SCOPED_TRACE(old ? "old file there" : "no old file");
        std::remove(dest.c_str());
        if (old) write_file(dest, kOld);
        const std::set<std::string> before = listing(dir.path());
        server srv({pattern(1200000), 2100, false});
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Waits long enough to be killed, never forever.
            setenv("QUEN_TFTP_TIMEOUT_MS", "10000", 1);
            setenv("QUEN_TFTP_TRIES", "1", 1);
            _exit(tftp_connect("127.0.0.1", srv.port) == 0 && tftp_get2("f", dest.c_str(), 0) == 0 ? 0 : 1);
        }
        child_guard guard{pid};
        srv.start();
        ASSERT_TRUE(srv.wait_done());
        ASSERT_EQ(srv.acked, 2100);

        off_t partial = -1;
        const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
        for (const auto &e : std::filesystem::directory_iterator(fds)) {
            std::error_code ec;
            const std::string to = std::filesystem::read_symlink(e.path(), ec).string();
            struct stat st;
            if (!ec && to.rfind(dir.path() + "/", 0) == 0 && stat(e.path().c_str(), &st) == 0) partial = st.st_size;
        }
        EXPECT_GE(partial, 1 << 20);
        EXPECT_EQ(listing(dir.path()), before);

        ASSERT_EQ(kill(pid, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        guard.pid = 0;
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        EXPECT_EQ(listing(dir.path()), before);
        if (old) {
            EXPECT_EQ(read_file(dest), kOld);
        }
    }
}

} // namespace
