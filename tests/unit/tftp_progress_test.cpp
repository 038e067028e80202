// The quen-tftp tool's progress line: drawn on a terminal (a pseudo-terminal here) and erased at
// the end, absent on a pipe; and the client library's check of the server when it is named,
// which reports a closed port before any transfer.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "quen_tftp.h"
#include "support.h"

using namespace testing_support;

namespace {

using packet = std::string;
using clock_type = std::chrono::steady_clock;

int udp_loopback(int family, int *port) {
    int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_storage s{};
    socklen_t len;
    if (family == AF_INET) {
        auto *a = reinterpret_cast<sockaddr_in *>(&s);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof *a;
    } else {
        auto *a = reinterpret_cast<sockaddr_in6 *>(&s);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
        len = sizeof *a;
    }
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&s), len) != 0) ADD_FAILURE() << "bind";
    getsockname(fd, reinterpret_cast<sockaddr *>(&s), &len);
    if (port)
        *port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in *>(&s)->sin_port
                                        : reinterpret_cast<sockaddr_in6 *>(&s)->sin6_port);
    return fd;
}

// A loopback port where nothing listens.
int closed_port(int family) {
    int port = 0;
    close(udp_loopback(family, &port));
    return port;
}

packet header(int op, unsigned n) { return {char(0), char(op), char(n >> 8), char(n & 0xff)}; }
unsigned opcode(const packet &p) { return p.size() >= 2 ? static_cast<unsigned char>(p[1]) : 0; }
unsigned number(const packet &p) {
    return p.size() >= 4 ? static_cast<unsigned>(static_cast<unsigned char>(p[2]) << 8 | static_cast<unsigned char>(p[3])) : 0;
}

// How the server serves.
struct script {
    std::string content;   // what a download gets
    bool tell_size = true; // a download's OACK grants the size alone (512-byte lockstep); else no OACK
    int pace_ms = 0;       // the wait before each block it sends or acknowledges
    bool answer = false;   // answers whatever comes first with an ERROR, and serves nothing
    bool silent = false;   // answers nothing
    int error_after = -1;  // a download ends with ERROR 0 "Disk on fire" after this many blocks
};

// One transfer in 512-byte lockstep on IPv4 loopback, from a thread; every wait is bounded.
class server {
  public:
    explicit server(script s) : s_(std::move(s)) {
        listen_ = udp_loopback(AF_INET, &port);
        thread_ = std::thread([this] { serve(); });
    }
    ~server() { finish(); }
    void finish() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (listen_ >= 0) close(listen_);
        if (tid_ >= 0) close(tid_);
        listen_ = tid_ = -1;
    }

    int port = 0;
    std::vector<packet> first;  // what came to the listening port
    std::string uploaded;

  private:
    bool receive(int fd, packet &p, sockaddr_in *from, int timeout_ms) {
        pollfd pfd{fd, POLLIN, 0};
        if (poll(&pfd, 1, timeout_ms) <= 0) return false;
        static thread_local char buf[2048];
        socklen_t len = sizeof *from;
        ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(from), &len);
        if (n < 0) return false;
        p.assign(buf, static_cast<size_t>(n));
        return true;
    }
    void send(int fd, const sockaddr_in &to, const packet &p) {
        sendto(fd, p.data(), p.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
    }
    void pace() const {
        if (s_.pace_ms) std::this_thread::sleep_for(std::chrono::milliseconds(s_.pace_ms));
    }
    // The answer to `expected`, resending `last` when it seems lost.
    bool await(const packet &last, unsigned op, unsigned n, packet &p, const sockaddr_in &client) {
        for (int i = 0; i < 100 && !stop_; ++i) {
            sockaddr_in from{};
            if (!receive(tid_, p, &from, 50)) {
                if (i % 10 == 9) send(tid_, client, last);
                continue;
            }
            if (opcode(p) == op && number(p) == n) return true;
        }
        return false;
    }

    void serve() {
        sockaddr_in client{};
        packet p;
        bool asked = false;
        for (int i = 0; i < 200 && !stop_ && !asked; ++i) {
            if (!receive(listen_, p, &client, 50)) continue;
            first.push_back(p);
            if (s_.silent) continue;
            if (s_.answer) {
                send(listen_, client, header(5, 4) + "Illegal TFTP operation" + '\0');
                continue;
            }
            asked = opcode(p) == 1 || opcode(p) == 2;
        }
        if (!asked) return;
        tid_ = udp_loopback(AF_INET, nullptr);
        if (opcode(p) == 2) {  // upload: the options ignored
            packet last = header(4, 0);
            send(tid_, client, last);
            for (unsigned n = 1; n < 1000; ++n) {
                if (!await(last, 3, n & 0xffff, p, client)) return;
                uploaded += p.substr(4);
                pace();
                send(tid_, client, last = header(4, n));
                if (p.size() < 4 + 512) return;
            }
            return;
        }
        if (s_.tell_size) {
            const packet o = packet{char(0), char(6)} + "tsize" + '\0' + std::to_string(s_.content.size()) + '\0';
            send(tid_, client, o);
            if (!await(o, 4, 0, p, client)) return;
        }
        const size_t blocks = s_.content.size() / 512 + 1;
        for (size_t n = 1; n <= blocks; ++n) {
            pace();
            if (s_.error_after >= 0 && n > static_cast<size_t>(s_.error_after)) {
                send(tid_, client, header(5, 0) + "Disk on fire" + '\0');
                return;
            }
            const packet d = header(3, static_cast<unsigned>(n)) + s_.content.substr((n - 1) * 512, 512);
            send(tid_, client, d);
            if (!await(d, 4, static_cast<unsigned>(n), p, client)) return;
        }
    }

    script s_;
    int listen_ = -1, tid_ = -1;
    std::thread thread_;
    std::atomic<bool> stop_{false};
};

struct ran {
    int status = -1;
    std::string out, err;
};

// Reads fd until its writers are gone (EIO on a terminal's master, end of file on a pipe), for
// at most ten seconds.
std::string drain(int fd) {
    std::string s;
    const auto until = clock_type::now() + std::chrono::seconds(10);
    while (clock_type::now() < until) {
        pollfd pfd{fd, POLLIN, 0};
        if (poll(&pfd, 1, 100) <= 0) continue;
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        s.append(buf, static_cast<size_t>(n));
    }
    return s;
}

// The tool with its standard output on a pseudo-terminal or on a pipe; its standard error on a
// pipe. With a signal, that is sent once the tool has printed something.
ran run_tool(const std::vector<std::string> &args, bool on_terminal, int signo = 0) {
    ran r;
    int out_read = -1, out_write = -1, err[2];
    if (on_terminal) {
        out_read = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (out_read < 0 || grantpt(out_read) != 0 || unlockpt(out_read) != 0) {
            ADD_FAILURE() << "no pseudo-terminal";
            return r;
        }
        out_write = open(ptsname(out_read), O_RDWR | O_NOCTTY | O_CLOEXEC);
    } else {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) == 0) out_read = ends[0], out_write = ends[1];
    }
    if (out_write < 0 || pipe2(err, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "no output";
        return r;
    }
    std::vector<std::string> words{platform_bin() + "/quen-tftp"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_write, 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(out_write);
    close(err[1]);
    if (pid > 0) {
        if (signo) {
            pollfd pfd{out_read, POLLIN, 0};
            if (poll(&pfd, 1, 5000) <= 0) ADD_FAILURE() << "nothing printed";
            kill(pid, signo);
        }
        r.out = drain(out_read);
        r.err = drain(err[0]);
        for (int i = 0; i < 1000 && waitpid(pid, &r.status, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (r.status == -1) {
            kill(pid, SIGKILL);
            waitpid(pid, &r.status, 0);
            ADD_FAILURE() << "the tool did not end";
        }
    }
    close(out_read);
    close(err[0]);
    return r;
}

// The lines drawn: each from "\r[" to the "\033[K" that ends it.
std::vector<std::string> drawn_lines(const std::string &out) {
    std::vector<std::string> lines;
    for (size_t at = out.find("\r["); at != std::string::npos; at = out.find("\r[", at + 1)) {
        size_t end = out.find("\033[K", at);
        if (end == std::string::npos) break;
        lines.push_back(out.substr(at + 1, end - at - 1));
    }
    return lines;
}

bool contains(const std::string &s, const std::string &part) { return s.find(part) != std::string::npos; }

class TftpProgress : public ::testing::Test {
  protected:
    void SetUp() override {
        tftp_trace_set(nullptr, 0);
        tftp_callback_set(nullptr);
    }
    temp_dir dir;
    scoped_env timeout{"QUEN_TFTP_TIMEOUT_MS", "300"}, tries{"QUEN_TFTP_TRIES", "3"},
        probe{"QUEN_TFTP_PROBE_MS", std::nullopt};
};

// 100 blocks, about 400 ms at the server's pace: the line is drawn more than once, and the
// later draws have a rate.
const std::string kContent = [] {
    std::string s(51200, '\0');
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(i * 13 + i / 512);
    return s;
}();

TEST_F(TftpProgress, TheToolDrawsOnATerminalAndErasesAtTheEnd) {
    write_file(dir.file("send"), kContent);
    struct {
        const char *name;
        bool put, tell_size, on_terminal;
        std::vector<std::string> parts;  // in some drawn line; none drawn when empty
        std::vector<std::string> never;  // in no drawn line
    } cases[] = {
        {"get, size told, terminal", false, true, true, {"[##", " / 50.0 KiB ", "%", "KiB/s"}, {}},
        {"get, size unknown, terminal", false, false, true, {"###", " KiB  ", "KiB/s"}, {" / ", "%"}},
        {"put, terminal", true, true, true, {" / 50.0 KiB ", "%", "KiB/s"}, {}},
        {"get, size told, pipe", false, true, false, {}, {}},
        {"get, size unknown, pipe", false, false, false, {}, {}},
        {"put, pipe", true, true, false, {}, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        server s({.content = kContent, .tell_size = c.tell_size, .pace_ms = 4});
        const std::string local = dir.file(c.put ? "send" : "got");
        ran r = run_tool({c.put ? "1" : "0", "127.0.0.1", std::to_string(s.port), local, "f", "0", "default", "0"},
                         c.on_terminal);
        s.finish();
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(c.put ? s.uploaded : read_file(local), kContent);
        if (!c.on_terminal) {
            EXPECT_EQ(r.out, "");
            continue;
        }
        const std::vector<std::string> lines = drawn_lines(r.out);
        EXPECT_GE(lines.size(), 2u) << r.out;
        for (const auto &part : c.parts) {
            bool seen = false;
            for (const auto &l : lines) seen = seen || contains(l, part);
            EXPECT_TRUE(seen) << "\"" << part << "\" in none of " << r.out;
        }
        for (const auto &part : c.never)
            for (const auto &l : lines) EXPECT_FALSE(contains(l, part)) << l;
        // Erased once the transfer is over: nothing follows the erasure.
        ASSERT_GE(r.out.size(), 4u);
        EXPECT_EQ(r.out.substr(r.out.size() - 4), "\r\033[K") << r.out;
        EXPECT_EQ(r.out.find('\n'), std::string::npos) << r.out;
    }
}

// A transfer that fails midway, or is ended by a signal, erases its line: the failure's text or
// the shell's prompt comes on a clean line.
TEST_F(TftpProgress, AnEndedTransferErasesItsLine) {
    struct {
        const char *name;
        int error_after, signo;
        int status;        // the wait status
        const char *err;   // what the tool said on its standard error
    } cases[] = {
        {"error packet", 60, 0, 1 << 8, "quen-tftp: get failed: Disk on fire\n"},
        {"SIGTERM", -1, SIGTERM, SIGTERM, ""},
        {"SIGINT", -1, SIGINT, SIGINT, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        server s({.content = kContent, .tell_size = true, .pace_ms = 4, .error_after = c.error_after});
        ran r = run_tool({"0", "127.0.0.1", std::to_string(s.port), dir.file("got"), "f", "0", "default", "0"}, true,
                         c.signo);
        s.finish();
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        EXPECT_FALSE(drawn_lines(r.out).empty()) << r.out;
        ASSERT_GE(r.out.size(), 4u);
        EXPECT_EQ(r.out.substr(r.out.size() - 4), "\r\033[K") << r.out;
        EXPECT_FALSE(exists(dir.file("got")));
    }
}

// With the probe asked for, naming the server tells of a closed port before any transfer; an
// open port passes, whether the server answers the probe or keeps quiet; without it nothing is
// sent and a closed port is found only by the transfer.
TEST_F(TftpProgress, TheProbeTellsOfAClosedPortWhenTheServerIsNamed) {
    enum class port_state { closed, quiet, answering };
    static constexpr const char *kSent = "tftp: sent ERROR 0 \"connection check\" (connection check)\n";
    static const std::string refused = std::string(kSent) + "tftp: connection check to port ", answered =
        std::string(kSent) + "tftp: received ERROR 4 \"Illegal TFTP operation\" (connection check)\n";
    const char *kRefusedTrace = refused.c_str(), *kAnsweredTrace = answered.c_str();
    struct {
        const char *name;
        const char *probe_ms;  // nullptr: no probe
        const char *host;
        port_state state;
        const char *text;  // of the result; nullptr: 0
        int most_ms;       // the call's time at most
        int least_ms;      // and at least
        size_t packets;    // what the server received
        const char *trace; // the trace's lines
    } cases[] = {
        {"IPv4, closed", "3000", "127.0.0.1", port_state::closed, "Connection refused", 1500, 0, 0, kRefusedTrace},
        {"IPv6, closed", "3000", "::1", port_state::closed, "Connection refused", 1500, 0, 0, kRefusedTrace},
        {"quiet server", "300", "127.0.0.1", port_state::quiet, nullptr, 2000, 300, 1, kSent},
        {"answering server", "3000", "127.0.0.1", port_state::answering, nullptr, 1500, 0, 1, kAnsweredTrace},
        {"no probe, closed", nullptr, "127.0.0.1", port_state::closed, nullptr, 500, 0, 0, ""},
        {"no probe, quiet server", nullptr, "127.0.0.1", port_state::quiet, nullptr, 500, 0, 0, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        scoped_env probe_ms{"QUEN_TFTP_PROBE_MS", c.probe_ms ? std::optional<std::string>(c.probe_ms) : std::nullopt};
        std::optional<server> s;
        int port = closed_port(contains(c.host, ":") ? AF_INET6 : AF_INET);
        if (c.state != port_state::closed) {
            script how;
            how.answer = c.state == port_state::answering;
            how.silent = c.state == port_state::quiet;
            s.emplace(how);
            port = s->port;
        }
        const process_state before = snapshot();
        char *text = nullptr;
        size_t size = 0;
        FILE *trace = open_memstream(&text, &size);
        tftp_trace_set(trace, 0xffffff);
        const auto start = clock_type::now();
        const int r = tftp_connect(c.host, port);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - start).count();
        tftp_trace_set(nullptr, 0);
        fclose(trace);
        const std::string traced(text, size);
        free(text);
        EXPECT_EQ(traced, c.trace + (c.trace == kRefusedTrace ? std::to_string(port) + ": refused\n" : ""));
        EXPECT_LE(took, c.most_ms);
        EXPECT_GE(took, c.least_ms);
        if (c.text) {
            EXPECT_LT(r, 0);
            EXPECT_STREQ(tftp_strerror(r), c.text);
            // No server is named: nothing is transferred.
            EXPECT_STREQ(tftp_strerror(tftp_get2("f", dir.file("got").c_str(), 0)), "No server given");
            EXPECT_FALSE(exists(dir.file("got")));
        } else {
            EXPECT_EQ(r, 0) << tftp_strerror(r);
        }
        const process_state after = snapshot();
        EXPECT_TRUE(before == after) << describe_difference(before, after);
        if (!s) continue;
        s->finish();
        ASSERT_EQ(s->first.size(), c.packets);
        // The probe is an ERROR packet, which starts nothing.
        for (const auto &p : s->first) EXPECT_EQ(opcode(p), 5u);
    }
}

// The tool with the probe asked for fails at naming the server, before any transfer.
TEST_F(TftpProgress, TheToolTellsOfAClosedPortBeforeTheTransfer) {
    scoped_env probe_ms{"QUEN_TFTP_PROBE_MS", "3000"};
    write_file(dir.file("send"), "x");
    for (bool put : {false, true}) {
        SCOPED_TRACE(put ? "put" : "get");
        ran r = run_tool({put ? "1" : "0", "127.0.0.1", std::to_string(closed_port(AF_INET)),
                          dir.file(put ? "send" : "got"), "f", "0", "default", "0"},
                         true);
        EXPECT_EQ(r.status, 1 << 8);
        EXPECT_EQ(r.err, "quen-tftp: could not connect to 127.0.0.1: Connection refused\n");
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(exists(dir.file("got")));
    }
}

}  // namespace
