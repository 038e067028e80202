// The TFTP client library against small scripted servers on loopback: the faults a real server
// does not show on demand (lost and doubled packets, a stranger, a server that goes quiet or
// gives up mid-transfer), plus its texts, trace and progress calls.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <set>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "quen_tftp.h"
#include "quen_tftp_progress.h"
#include "downloads.h"
#include "support.h"

using namespace testing_support;

namespace {

using packet = std::string;

struct endpoint {
    sockaddr_storage addr{};
    socklen_t len = sizeof(sockaddr_storage);
};

int loopback_socket(int family, endpoint *bound = nullptr) {
    int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    endpoint e;
    if (family == AF_INET) {
        auto *a = reinterpret_cast<sockaddr_in *>(&e.addr);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        e.len = sizeof *a;
    } else {
        auto *a = reinterpret_cast<sockaddr_in6 *>(&e.addr);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
        e.len = sizeof *a;
    }
    if (bind(fd, reinterpret_cast<sockaddr *>(&e.addr), e.len) != 0) ADD_FAILURE() << "bind";
    if (bound) {
        bound->len = sizeof bound->addr;
        getsockname(fd, reinterpret_cast<sockaddr *>(&bound->addr), &bound->len);
    }
    return fd;
}

int port_of(const endpoint &e) {
    return ntohs(e.addr.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in *>(&e.addr)->sin_port
                                             : reinterpret_cast<const sockaddr_in6 *>(&e.addr)->sin6_port);
}

// A loopback port where nothing listens.
int closed_port(int family) {
    endpoint e;
    int fd = loopback_socket(family, &e);
    close(fd);
    return port_of(e);
}

bool receive(int fd, int timeout_ms, packet &p, endpoint &from) {
    pollfd pfd{fd, POLLIN, 0};
    if (poll(&pfd, 1, timeout_ms) <= 0) return false;
    static thread_local char buf[65536 + 8];
    from.len = sizeof from.addr;
    ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from.addr), &from.len);
    if (n < 0) return false;
    p.assign(buf, static_cast<size_t>(n));
    return true;
}

void send_to(int fd, const endpoint &to, const packet &p) {
    sendto(fd, p.data(), p.size(), 0, reinterpret_cast<const sockaddr *>(&to.addr), to.len);
}

packet header(int op, unsigned n) {
    return {char(0), char(op), char(n >> 8), char(n & 0xff)};
}
packet data(unsigned block, const std::string &payload) { return header(3, block) + payload; }
packet ack(unsigned block) { return header(4, block); }
packet error(unsigned code, const std::string &text) { return header(5, code) + text + '\0'; }

using option_list = std::vector<std::pair<std::string, std::string>>;
packet oack(const option_list &options) {
    packet p{char(0), char(6)};
    for (const auto &[name, value] : options) p += name + '\0' + value + '\0';
    return p;
}
// The options of a request, after its file name and mode.
option_list options_of(const packet &request) {
    std::vector<std::string> fields;
    for (size_t at = 2; at < request.size();) {
        size_t end = request.find('\0', at);
        if (end == std::string::npos) break;
        fields.push_back(request.substr(at, end - at));
        at = end + 1;
    }
    option_list options;
    for (size_t i = 2; i + 1 < fields.size(); i += 2) options.emplace_back(fields[i], fields[i + 1]);
    return options;
}
unsigned opcode(const packet &p) { return p.size() >= 2 ? static_cast<unsigned char>(p[1]) : 0; }
unsigned block(const packet &p) {
    return p.size() >= 4 ? static_cast<unsigned>(static_cast<unsigned char>(p[2]) << 8 | static_cast<unsigned char>(p[3])) : 0;
}
std::string describe(const packet &p) {
    static const char *names[] = {"?", "RRQ", "WRQ", "DATA", "ACK", "ERROR", "OACK"};
    unsigned op = opcode(p);
    std::string s = names[op <= 6 ? op : 0];
    if (op >= 3 && op <= 5) {
        s += ' ';
        s += std::to_string(block(p));
    }
    return s;
}

// How many of each packet ("ACK 2") were received.
std::map<std::string, int> tally(const std::vector<packet> &received) {
    std::map<std::string, int> seen;
    for (const auto &p : received) ++seen[describe(p)];
    return seen;
}

// How the scripted server misbehaves.
struct behaviour {
    bool drop_first = false;   // ignores the first copy of every packet it receives
    bool twice = false;        // sends every answer twice (and ignores a doubled ACK itself)
    int error_after = -1;      // gives up with ERROR 0 "Disk on fire" after this many blocks
    bool silent = false;       // answers nothing
    bool stranger = false;     // after block 1 other ports send the client DATA packets
    std::string content = {};  // what a download receives
    // Answers a request with an OACK of these options (a blksize and windowsize among them hold
    // for the transfer); "=" as a value grants what the client asked. Without: options ignored.
    std::optional<option_list> grant = {};
    bool refuse_options = false;      // answers a request with options with ERROR 8
    std::set<std::string> lose = {};  // packets ("DATA 3", "ACK 5") lost once, either way
    int quiet_after = -1;             // stops answering after this many blocks
};

// One transfer served from a thread: passive, it answers each packet and never retransmits
// on its own, so every retransmission seen comes from the client. With a window it sends
// that many blocks after each ACK, and acknowledges every that many, or at a gap, as a
// windowed peer does.
class scripted_server {
  public:
    scripted_server(int family, behaviour b) : family_(family), b_(std::move(b)) {
        endpoint e;
        listen_ = loopback_socket(family, &e);
        port = port_of(e);
        thread_ = std::thread([this] { run(); });
    }
    ~scripted_server() {
        finish();
        close(listen_);
    }
    // Ends the server once nothing more arrives for a moment.
    void finish() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }

    int port = 0;
    // Read after finish(): what the server received (a stranger's packets apart).
    std::vector<packet> received;
    std::string uploaded;
    bool stranger_told_off = false;
    std::set<std::string> gone_;  // the packets lost

  private:
    void run() {
        packet p;
        endpoint client;
        bool dropped_request = false;
        for (int i = 0; i < 200; ++i) {
            if (!receive(listen_, 50, p, client)) {
                if (stop_) return;
                continue;
            }
            received.push_back(p);
            if (b_.silent) continue;
            if (b_.drop_first && !dropped_request) {
                dropped_request = true;
                continue;
            }
            int tid = loopback_socket(family_);
            const option_list asked = options_of(p);
            if (b_.refuse_options && !asked.empty()) {
                send_to(tid, client, error(8, "No options here"));
                close(tid);
                continue;
            }
            if (b_.grant) settle(asked);
            if (opcode(p) == 1) serve_get(tid, client);
            else serve_put(tid, client);
            close(tid);
            return;
        }
    }

    void settle(const option_list &asked) {
        for (auto [name, value] : *b_.grant) {
            bool named = false;
            for (const auto &[n, v] : asked) {
                if (value != "=" || n != name) continue;
                value = name == "tsize" && v == "0" ? std::to_string(b_.content.size()) : v;
                named = true;
            }
            if (value == "=" && !named) continue;
            const unsigned long v = std::strtoul(value.c_str(), nullptr, 10);
            if (name == "blksize" && v > 0) block_size_ = v;
            if (name == "windowsize" && v > 0) window_ = v;
            granted_.emplace_back(name, value);
        }
    }

    // Whether this packet is lost on its way (each listed one once; with drop_first every
    // packet received, once).
    bool lost(const packet &p, bool incoming) {
        const std::string what = describe(p);
        if (!(b_.lose.count(what) || (incoming && b_.drop_first)) || gone_.count(what)) return false;
        gone_.insert(what);
        return true;
    }

    void answer(int tid, const endpoint &client, const packet &p) {
        if (lost(p, false)) return;
        send_to(tid, client, p);
        if (b_.twice) send_to(tid, client, p);
    }

    // The next ACK within the window after `acked` (or of `acked` itself, for the OACK), as a
    // block number past the wrap; false once nothing comes.
    bool await_ack(int tid, endpoint &client, uint64_t acked, uint64_t &n, bool first = false) {
        for (int idle = 0; idle < 100;) {
            packet p;
            endpoint from;
            if (!receive(tid, 50, p, from)) {
                if (stop_) return false;
                ++idle;
                continue;
            }
            received.push_back(p);
            if (lost(p, true) || opcode(p) != 4) continue;
            uint64_t ahead = (block(p) - acked) & 0xffff;
            if (ahead > window_ || (ahead == 0 && b_.twice && !first)) continue;
            client = from;
            n = acked + ahead;
            return true;
        }
        return false;
    }

    std::string payload(uint64_t n) const {
        size_t offset = (n - 1) * block_size_;
        return offset < b_.content.size() ? b_.content.substr(offset, block_size_) : "";
    }

    void serve_get(int tid, endpoint client) {
        const uint64_t blocks = b_.content.size() / block_size_ + 1;
        uint64_t acked = 0;
        if (b_.grant) {
            answer(tid, client, oack(granted_));
            if (!await_ack(tid, client, 0, acked, true)) return;
        }
        for (;;) {
            for (uint64_t n = acked + 1; n <= acked + window_ && n <= blocks; ++n) {
                if (b_.error_after >= 0 && n > static_cast<unsigned>(b_.error_after)) {
                    send_to(tid, client, error(0, "Disk on fire"));
                    return;
                }
                if (b_.quiet_after >= 0 && n > static_cast<unsigned>(b_.quiet_after)) break;
                answer(tid, client, data(static_cast<unsigned>(n & 0xffff), payload(n)));
            }
            if (!await_ack(tid, client, acked, acked)) return;
            if (acked == 1 && b_.stranger) tell_stranger(client);
            if (acked == blocks) return;
        }
    }

    void serve_put(int tid, endpoint client) {
        answer(tid, client, b_.grant ? oack(granted_) : ack(0));
        uint64_t expected = 1, acked = 0;
        bool gap_told = false;
        for (int idle = 0; idle < 100;) {
            packet p;
            endpoint from;
            if (!receive(tid, 50, p, from)) {
                if (stop_) return;
                ++idle;
                continue;
            }
            received.push_back(p);
            if (lost(p, true) || opcode(p) != 3) continue;
            client = from;
            const unsigned n = block(p);
            if (n == (expected & 0xffff)) {
                if (b_.error_after >= 0 && expected > static_cast<unsigned>(b_.error_after)) {
                    send_to(tid, client, error(0, "Disk on fire"));
                    return;
                }
                if (b_.quiet_after >= 0 && expected > static_cast<unsigned>(b_.quiet_after)) continue;
                uploaded += p.substr(4);
                gap_told = false;
                const bool last = p.size() < 4 + block_size_;
                if (last || expected - acked == window_) {
                    acked = expected;
                    answer(tid, client, ack(static_cast<unsigned>(acked & 0xffff)));
                }
                ++expected;
                if (last) return;
            } else if (((n - expected) & 0xffff) < window_) {
                if (!gap_told) {
                    gap_told = true;
                    acked = expected - 1;
                    answer(tid, client, ack(static_cast<unsigned>(acked & 0xffff)));
                }
            } else if (n == ((expected - 1) & 0xffff) && acked == expected - 1) {
                answer(tid, client, ack(n));  // our ACK went missing
            }
        }
    }

    // The first stranger is gone before its ERROR arrives: the port-unreachable that this
    // brings back concerns the stranger, not the transfer.
    void tell_stranger(const endpoint &client) {
        int gone = loopback_socket(family_);
        send_to(gone, client, data(2, "not yours either"));
        close(gone);
        int other = loopback_socket(family_);
        send_to(other, client, data(2, "not yours"));
        packet p;
        endpoint from;
        stranger_told_off = receive(other, 2000, p, from) && p == error(5, "Unknown transfer ID");
        close(other);
    }

    int family_;
    behaviour b_;
    int listen_ = -1;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    size_t block_size_ = 512;
    uint64_t window_ = 1;
    option_list granted_;
};

int progress_calls = 0;
void count_progress() { ++progress_calls; }

class TftpClient : public ::testing::Test {
  protected:
    void SetUp() override {
        tftp_trace_set(nullptr, 0);
        tftp_callback_set(count_progress);
        progress_calls = 0;
    }
    void TearDown() override { tftp_callback_set(nullptr); }
    temp_dir dir;
    scoped_env timeout{"QUEN_TFTP_TIMEOUT_MS", "100"};
    scoped_env tries{"QUEN_TFTP_TRIES", "5"};
};

using clock_type = std::chrono::steady_clock;
long elapsed_ms(clock_type::time_point since) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - since).count());
}

TEST_F(TftpClient, ConnectRefusesWhatCannotBeATarget) {
    struct {
        const char *server;
        int port;
    } cases[] = {{nullptr, -1}, {"", -1}, {"127.0.0.1", 0}, {"127.0.0.1", -2}, {"127.0.0.1", 65536}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.server ? c.server : "(null)") + " port " + std::to_string(c.port));
        int r = tftp_connect(c.server, c.port);
        EXPECT_LT(r, 0);
        EXPECT_STRNE(tftp_strerror(r), "Unknown error");
        // The failed connect leaves no target from before behind.
        int g = tftp_get2("x", dir.file("x").c_str(), 0);
        EXPECT_STREQ(tftp_strerror(g), "No server given");
    }
    ASSERT_EQ(tftp_connect("127.0.0.1", -1), 0);
    EXPECT_STREQ(tftp_strerror(tftp_get2("x", dir.file("x").c_str(), 1)), "Invalid argument");
    EXPECT_STREQ(tftp_strerror(tftp_put2(nullptr, "x", 0)), "Invalid argument");
}

// Sizes around the block: an empty file and an exact multiple end with an empty block. The
// server ignores the options: plain lockstep, one progress call per 512 bytes begun.
TEST_F(TftpClient, BothWaysOverEachAddressForm) {
    struct {
        const char *server;
        int family;
        size_t size;
        int blocks;
    } cases[] = {
        {"127.0.0.1", AF_INET, 1100, 3}, {"localhost", AF_INET, 0, 1},
        {"::1", AF_INET6, 1024, 2},      {"[::1]", AF_INET6, 511, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.server) + " size " + std::to_string(c.size));
        const std::string content = pattern(c.size);
        {
            scripted_server server(c.family, {.content = content});
            ASSERT_EQ(tftp_connect(c.server, server.port), 0);
            progress_calls = 0;
            int r = tftp_get2("remote.bin", dir.file("got").c_str(), 0);
            server.finish();
            ASSERT_EQ(r, 0) << tftp_strerror(r);
            EXPECT_EQ(read_file(dir.file("got")), content);
            EXPECT_EQ(progress_calls, c.blocks);
            EXPECT_EQ(server.received.front().substr(0, 19), packet("\0\1remote.bin\0octet\0", 19));
        }
        {
            write_file(dir.file("send"), content);
            scripted_server server(c.family, {});
            ASSERT_EQ(tftp_connect(c.server, server.port), 0);
            progress_calls = 0;
            int r = tftp_put2(dir.file("send").c_str(), "up.bin", 0);
            server.finish();
            ASSERT_EQ(r, 0) << tftp_strerror(r);
            EXPECT_EQ(server.uploaded, content);
            EXPECT_EQ(progress_calls, c.blocks);
            EXPECT_EQ(server.received.front().substr(0, 15), packet("\0\2up.bin\0octet\0", 15));
        }
    }
}

// Every packet the client sends is lost once: each must go out exactly twice, and no more.
// (The final ACK of a download goes out once: the client is done by then.)
TEST_F(TftpClient, RetransmitsEachLostPacketOnce) {
    const std::string content = pattern(1500);
    {
        scripted_server server(AF_INET, {.drop_first = true, .content = content});
        ASSERT_EQ(tftp_connect("127.0.0.1", server.port), 0);
        int r = tftp_get2("f", dir.file("got").c_str(), 0);
        server.finish();
        ASSERT_EQ(r, 0) << tftp_strerror(r);
        EXPECT_EQ(read_file(dir.file("got")), content);
        std::map<std::string, int> seen = tally(server.received);
        EXPECT_EQ(seen, (std::map<std::string, int>{{"RRQ", 2}, {"ACK 1", 2}, {"ACK 2", 2}, {"ACK 3", 1}}));
    }
    {
        write_file(dir.file("send"), content);
        scripted_server server(AF_INET, {.drop_first = true});
        ASSERT_EQ(tftp_connect("127.0.0.1", server.port), 0);
        int r = tftp_put2(dir.file("send").c_str(), "f", 0);
        server.finish();
        ASSERT_EQ(r, 0) << tftp_strerror(r);
        EXPECT_EQ(server.uploaded, content);
        std::map<std::string, int> seen = tally(server.received);
        EXPECT_EQ(seen, (std::map<std::string, int>{{"WRQ", 2}, {"DATA 1", 2}, {"DATA 2", 2}, {"DATA 3", 2}}));
    }
}

// A doubled ACK must not be answered with a second DATA (the sorcerer's apprentice); a doubled
// DATA is written once and answered with its ACK again.
TEST_F(TftpClient, DoubledPacketsAreNotDoubledBack) {
    scoped_env slow{"QUEN_TFTP_TIMEOUT_MS", "2000"};  // no retransmission by time-out here
    const std::string content = pattern(5 * 512 + 10);
    {
        write_file(dir.file("send"), content);
        scripted_server server(AF_INET, {.twice = true});
        ASSERT_EQ(tftp_connect("127.0.0.1", server.port), 0);
        int r = tftp_put2(dir.file("send").c_str(), "f", 0);
        server.finish();
        ASSERT_EQ(r, 0) << tftp_strerror(r);
        EXPECT_EQ(server.uploaded, content);
        std::map<std::string, int> seen = tally(server.received);
        for (unsigned n = 1; n <= 6; ++n) EXPECT_EQ(seen["DATA " + std::to_string(n)], 1) << n;
    }
    {
        scripted_server server(AF_INET, {.twice = true, .content = content});
        ASSERT_EQ(tftp_connect("127.0.0.1", server.port), 0);
        progress_calls = 0;
        int r = tftp_get2("f", dir.file("got").c_str(), 0);
        server.finish();
        ASSERT_EQ(r, 0) << tftp_strerror(r);
        EXPECT_EQ(read_file(dir.file("got")), content);
        EXPECT_EQ(progress_calls, 6);
    }
}

TEST_F(TftpClient, AStrangerIsToldOffAndTheTransferGoesOn) {
    const std::string content = pattern(3 * 512 + 1);
    scripted_server server(AF_INET, {.stranger = true, .content = content});
    ASSERT_EQ(tftp_connect("127.0.0.1", server.port), 0);
    int r = tftp_get2("f", dir.file("got").c_str(), 0);
    server.finish();
    ASSERT_EQ(r, 0) << tftp_strerror(r);
    EXPECT_TRUE(server.stranger_told_off);
    EXPECT_EQ(read_file(dir.file("got")), content);
}

// A failed download leaves the destination as it was and nothing beside it.
TEST_F(TftpClient, FailuresSayWhatHappenedAndLeaveNoFile) {
    write_file(dir.file("dest"), "keep me");
    write_file(dir.file("send"), pattern(4000));
    const auto before = listing(dir.path());
    const int v4 = AF_INET;
    struct {
        const char *name;
        behaviour b;
        const char *text;
        int requests;  // how many requests the server saw
    } cases[] = {
        {"silent server", {.silent = true}, "Transfer timed out", 3},
        {"gives up mid-transfer", {.error_after = 2, .content = pattern(4000)}, "Disk on fire", 1},
        {"refuses the first block", {.error_after = 0, .content = pattern(4000)}, "Disk on fire", 1},
    };
    scoped_env three{"QUEN_TFTP_TRIES", "3"};
    for (const auto &c : cases) {
        for (bool put : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (put ? " put" : " get"));
            scripted_server server(v4, c.b);
            ASSERT_EQ(tftp_connect("127.0.0.1", server.port), 0);
            auto start = clock_type::now();
            int r = put ? tftp_put2(dir.file("send").c_str(), "f", 0) : tftp_get2("f", dir.file("dest").c_str(), 0);
            long took = elapsed_ms(start);
            server.finish();
            EXPECT_LT(r, 0);
            EXPECT_STREQ(tftp_strerror(r), c.text);
            int requests = 0;
            for (const auto &p : server.received) requests += opcode(p) == 1 || opcode(p) == 2;
            EXPECT_EQ(requests, c.requests);
            if (c.b.silent) {
                EXPECT_GE(took, 300);
            }
            EXPECT_EQ(read_file(dir.file("dest")), "keep me");
            EXPECT_EQ(listing(dir.path()), before);
        }
    }
}

// A closed port answers with an ICMP port-unreachable: that fails at once, not after the tries.
TEST_F(TftpClient, AClosedPortIsRefusedAtOnce) {
    scoped_env slow{"QUEN_TFTP_TIMEOUT_MS", "5000"};
    write_file(dir.file("send"), "x");
    const auto before = listing(dir.path());
    for (auto [server, family] : {std::pair{"127.0.0.1", AF_INET}, std::pair{"::1", AF_INET6}}) {
        for (bool put : {false, true}) {
            SCOPED_TRACE(std::string(server) + (put ? " put" : " get"));
            ASSERT_EQ(tftp_connect(server, closed_port(family)), 0);
            const process_state state = snapshot();
            auto start = clock_type::now();
            int r = put ? tftp_put2(dir.file("send").c_str(), "f", 0) : tftp_get2("f", dir.file("got").c_str(), 0);
            EXPECT_LT(elapsed_ms(start), 2000);
            EXPECT_STREQ(tftp_strerror(r), "Connection refused");
            EXPECT_EQ(listing(dir.path()), before);
            const process_state after = snapshot();
            EXPECT_TRUE(state == after) << describe_difference(state, after);
        }
    }
}

// Local faults end the call before any packet goes out.
TEST_F(TftpClient, LocalFaultsSendNothing) {
    std::filesystem::create_directory(dir.file("subdir"));
    struct {
        bool put;
        std::string local;
        const char *text;
    } cases[] = {
        {true, dir.file("missing"), "Cannot read local file: No such file or directory"},
        {true, dir.file("subdir"), "Cannot read local file: Is a directory"},
        {false, dir.file("no/such/dir/f"), "Cannot write local file: No such file or directory"},
        {false, dir.file("subdir"), "Cannot write local file: Is a directory"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.local);
        scripted_server server(AF_INET, {.silent = true});
        ASSERT_EQ(tftp_connect("127.0.0.1", server.port), 0);
        int r = c.put ? tftp_put2(c.local.c_str(), "f", 0) : tftp_get2("f", c.local.c_str(), 0);
        EXPECT_STREQ(tftp_strerror(r), c.text);
        server.finish();
        EXPECT_TRUE(server.received.empty());
    }
}

TEST_F(TftpClient, TracesOneLinePerPacket) {
    char *text = nullptr;
    size_t size = 0;
    FILE *stream = open_memstream(&text, &size);
    {
        scripted_server server(AF_INET, {.content = pattern(600)});
        ASSERT_EQ(tftp_connect("127.0.0.1", server.port), 0);
        tftp_trace_set(stream, 0xffffff);
        int r = tftp_get2("f.bin", dir.file("got").c_str(), 0);
        tftp_trace_set(nullptr, 0);
        server.finish();
        ASSERT_EQ(r, 0);
    }
    {
        // Mask 0 is off even with a stream.
        scripted_server server(AF_INET, {.content = "x"});
        ASSERT_EQ(tftp_connect("127.0.0.1", server.port), 0);
        tftp_trace_set(stream, 0);
        ASSERT_EQ(tftp_get2("f.bin", dir.file("got").c_str(), 0), 0);
        tftp_trace_set(nullptr, 0);
    }
    fclose(stream);
    EXPECT_EQ(std::string(text, size), "tftp: sent RRQ \"f.bin\" octet blksize=65464 tsize=0 timeout=1 windowsize=2\n"
                                       "tftp: received DATA block 1, 512 bytes\n"
                                       "tftp: sent ACK block 1\n"
                                       "tftp: received DATA block 2, 88 bytes\n"
                                       "tftp: sent ACK block 2\n");
    free(text);
}

// How a transfer went: what the server saw and whether the bytes arrived whole.
struct outcome {
    int result = 0;
    std::vector<packet> received;
    std::string moved;  // what the server got (put) or the client wrote (get)
    std::set<std::string> lost;
};

outcome transfer(const temp_dir &dir, bool put, behaviour b, const std::string &content) {
    if (!put) b.content = content;
    write_file(dir.file("send"), content);
    std::remove(dir.file("got").c_str());
    scripted_server server(AF_INET, b);
    outcome o;
    if (tftp_connect("127.0.0.1", server.port) != 0) ADD_FAILURE() << "connect";
    o.result = put ? tftp_put2(dir.file("send").c_str(), "f", 0) : tftp_get2("f", dir.file("got").c_str(), 0);
    server.finish();
    o.received = server.received;
    o.lost = server.gone_;
    o.moved = put ? server.uploaded : exists(dir.file("got")) ? read_file(dir.file("got")) : "";
    return o;
}

// The packets a client sent for each block number (DATA of a put, ACK of a get).
std::map<unsigned, int> per_block(const std::vector<packet> &received, unsigned op) {
    std::map<unsigned, int> seen;
    for (const auto &p : received)
        if (opcode(p) == op) ++seen[block(p)];
    return seen;
}

const option_list kAskedFor = {{"blksize", "="}, {"tsize", "="}, {"timeout", "="}, {"windowsize", "="}};

// A download whose writes fail (into /dev/full, written in place as any device): small blocks
// are gathered and written after the last ACK, so the call fails with nothing more sent; large
// blocks are written after the ACK of their window, and the failure goes to the server as an
// ERROR 3 in place of the next ACK.
TEST_F(TftpClient, AFullDiskEndsTheDownload) {
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    struct {
        const char *name;
        std::optional<std::string> block;  // asked for and granted; else plain 512
        const char *window;
        size_t size;
        std::vector<std::string> sent;  // by the client after its request
    } cases[] = {
        {"small blocks", std::nullopt, "1", 1100, {"ACK 1", "ACK 2", "ACK 3"}},
        {"large blocks", "40000", "1", 100000, {"ACK 0", "ACK 1", "ERROR 3"}},
        {"large blocks in a window", "40000", "2", 100000, {"ACK 0", "ACK 2", "ERROR 3"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        scoped_env block_size{"QUEN_TFTP_BLKSIZE", c.block};
        scoped_env window{"QUEN_TFTP_WINDOWSIZE", c.window};
        behaviour b{.content = pattern(c.size)};
        if (c.block) b.grant = kAskedFor;
        scripted_server server(AF_INET, b);
        ASSERT_EQ(tftp_connect("127.0.0.1", server.port), 0);
        const int r = tftp_get2("f", "/dev/full", 0);
        server.finish();
        EXPECT_STREQ(tftp_strerror(r), "Cannot write local file: No space left on device");
        std::vector<std::string> sent;
        for (size_t i = 1; i < server.received.size(); ++i) sent.push_back(describe(server.received[i]));
        EXPECT_EQ(sent, c.sent);
    }
}

// Asked for blocks of 1024 and a window of 4, 10 blocks each way: what is granted holds, what
// is not falls back to 512 bytes in lockstep, and the bytes arrive whole every time.
TEST_F(TftpClient, TakesWhatTheServerGrants) {
    scoped_env block_size{"QUEN_TFTP_BLKSIZE", "1024"};
    scoped_env window{"QUEN_TFTP_WINDOWSIZE", "4"};
    const std::string content = pattern(9 * 1024 + 784);
    struct {
        const char *name;
        behaviour b;
        size_t block;      // the size of a full DATA's payload
        unsigned window;   // blocks per ACK
        int requests;
    } cases[] = {
        {"all granted", {.grant = kAskedFor}, 1024, 4, 1},
        {"block size granted smaller", {.grant = option_list{{"blksize", "600"}}}, 600, 1, 1},
        {"window granted smaller", {.grant = option_list{{"windowsize", "3"}, {"tsize", "="}}}, 512, 3, 1},
        {"refused with ERROR 8", {.refuse_options = true}, 512, 1, 2},
        {"ignored: plain answer", {}, 512, 1, 1},
    };
    for (const auto &c : cases) {
        for (bool put : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (put ? " put" : " get"));
            outcome o = transfer(dir, put, c.b, content);
            ASSERT_EQ(o.result, 0) << tftp_strerror(o.result);
            EXPECT_TRUE(o.moved == content);
            const std::string tsize = put ? std::to_string(content.size()) : "0";
            EXPECT_EQ(options_of(o.received.front()),
                      (option_list{{"blksize", "1024"}, {"tsize", tsize}, {"timeout", "1"}, {"windowsize", "4"}}));
            int requests = 0;
            for (const auto &p : o.received) requests += opcode(p) == 1 || opcode(p) == 2;
            EXPECT_EQ(requests, c.requests);
            if (c.requests == 2) {
                EXPECT_TRUE(options_of(o.received[1]).empty()) << "asked again without options";
            }
            const size_t blocks = content.size() / c.block + 1;
            if (put) {
                // Each block once, full ones of the granted size.
                std::map<unsigned, int> sent = per_block(o.received, 3);
                EXPECT_EQ(sent.size(), blocks);
                for (const auto &[n, times] : sent) EXPECT_EQ(times, 1) << "DATA " << n;
                for (const auto &p : o.received) {
                    if (opcode(p) == 3 && block(p) == 1) {
                        EXPECT_EQ(p.size(), 4 + c.block);
                    }
                }
            } else {
                // One ACK per window (and ACK 0 for an OACK), the last for the final block.
                std::map<unsigned, int> acks = per_block(o.received, 4);
                std::map<unsigned, int> expected;
                if (c.b.grant) expected[0] = 1;
                for (size_t n = c.window; n < blocks; n += c.window) expected[static_cast<unsigned>(n)] = 1;
                expected[static_cast<unsigned>(blocks)] = 1;
                EXPECT_EQ(acks, expected);
            }
        }
    }
}

// An OACK that grants more than was asked, or what was never asked, is refused with an ERROR 8
// and fails the transfer; a failed download leaves nothing behind.
TEST_F(TftpClient, RefusesAnOackBeyondTheRequest) {
    scoped_env block_size{"QUEN_TFTP_BLKSIZE", "1024"};
    scoped_env window{"QUEN_TFTP_WINDOWSIZE", "4"};
    const auto before = listing(dir.path());
    const option_list cases[] = {
        {{"blksize", "2048"}}, {{"blksize", "7"}},   {{"windowsize", "5"}}, {{"rollover", "0"}},
        {{"timeout", "0"}},    {{"tsize", "many"}},  {{"blksize", ""}},
    };
    for (const auto &grant : cases) {
        for (bool put : {false, true}) {
            SCOPED_TRACE(grant[0].first + "=" + grant[0].second + (put ? " put" : " get"));
            outcome o = transfer(dir, put, {.grant = grant}, pattern(3000));
            EXPECT_STREQ(tftp_strerror(o.result), "Server granted options that were not asked for");
            EXPECT_EQ(o.received.back().substr(0, 4), header(5, 8));
            EXPECT_EQ(per_block(o.received, 3).size(), 0u) << "no data went out";
            std::remove(dir.file("send").c_str());
            EXPECT_EQ(listing(dir.path()), before);
        }
    }
    // Without options asked for, an OACK is as unexpected.
    scoped_env off{"QUEN_TFTP_NEGOTIATE", "0"};
    outcome o = transfer(dir, false, {.grant = option_list{{"blksize", "512"}}}, pattern(100));
    EXPECT_STREQ(tftp_strerror(o.result), "Server granted options that were not asked for");
    EXPECT_EQ(o.received.front(), packet("\0\1f\0octet\0", 10));
}

// Faults on the windowed path (blocks of 512, a window of 4, 20 blocks): lost and doubled
// packets cost a resend of what was lost and nothing more, and the bytes arrive whole.
TEST_F(TftpClient, WindowsRecoverFromLossAndIgnoreDuplicates) {
    scoped_env block_size{"QUEN_TFTP_BLKSIZE", "512"};
    scoped_env window{"QUEN_TFTP_WINDOWSIZE", "4"};
    const std::string content = pattern(19 * 512 + 100);
    struct {
        const char *name;
        behaviour b;
    } cases[] = {
        {"first of a window lost", {.grant = kAskedFor, .lose = {"DATA 5", "ACK 0"}}},
        {"inside a window lost", {.grant = kAskedFor, .lose = {"DATA 6", "DATA 11"}}},
        {"last of a window lost", {.grant = kAskedFor, .lose = {"DATA 8", "DATA 20"}}},
        {"an ACK lost", {.grant = kAskedFor, .lose = {"ACK 8", "ACK 12"}}},
        {"everything doubled", {.twice = true, .grant = kAskedFor}},
    };
    for (const auto &c : cases) {
        for (bool put : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (put ? " put" : " get"));
            progress_calls = 0;
            outcome o = transfer(dir, put, c.b, content);
            ASSERT_EQ(o.result, 0) << tftp_strerror(o.result);
            EXPECT_TRUE(o.moved == content);
            EXPECT_EQ(progress_calls, 20);
            for (const auto &what : c.b.lose) {
                if (what == "ACK 0") continue;
                EXPECT_EQ(o.lost.count(what), 1u) << what << " was lost";
            }
            // What the client sent for any one block went out at most twice; doubled answers
            // from the server were never answered twice.
            for (const auto &[n, times] : per_block(o.received, put ? 3 : 4)) {
                EXPECT_LE(times, c.b.twice ? (put ? 1 : 2) : 2) << n;
            }
        }
    }
}

// Block numbers wrap after 65535 to 0, with a window and in lockstep; both ways.
TEST_F(TftpClient, BlockNumbersWrapPastTheLast) {
    const std::string content = pattern(8 * 65540 + 3);  // 65541 blocks of 8 bytes
    for (const char *window : {"16", "1"}) {
        scoped_env block_size{"QUEN_TFTP_BLKSIZE", "8"};
        scoped_env w{"QUEN_TFTP_WINDOWSIZE", window};
        for (bool put : {false, true}) {
            SCOPED_TRACE(std::string("window ") + window + (put ? " put" : " get"));
            outcome o = transfer(dir, put, {.grant = kAskedFor}, content);
            ASSERT_EQ(o.result, 0) << tftp_strerror(o.result);
            EXPECT_TRUE(o.moved == content);
        }
    }
}

// A server that stops answering mid-transfer: the client gives up after its tries, on the
// windowed path as in lockstep, and a download leaves no file.
TEST_F(TftpClient, AServerThatGoesQuietTimesOut) {
    scoped_env three{"QUEN_TFTP_TRIES", "3"};
    const auto before = listing(dir.path());
    for (const char *window : {"4", "1"}) {
        scoped_env w{"QUEN_TFTP_WINDOWSIZE", window};
        scoped_env block_size{"QUEN_TFTP_BLKSIZE", "512"};
        for (bool put : {false, true}) {
            SCOPED_TRACE(std::string("window ") + window + (put ? " put" : " get"));
            auto start = clock_type::now();
            outcome o = transfer(dir, put, {.grant = kAskedFor, .quiet_after = 6}, pattern(20 * 512));
            EXPECT_STREQ(tftp_strerror(o.result), "Transfer timed out");
            EXPECT_GE(elapsed_ms(start), 300);
            std::remove(dir.file("send").c_str());
            EXPECT_EQ(listing(dir.path()), before);
        }
    }
}

// Progress with the size known: one call per 512 bytes however large the blocks, each made
// within a block of its 512 bytes (in lockstep: a window moves it a window at a time); the
// bytes and the size are there to read.
TEST_F(TftpClient, ProgressKeepsAnEvenPaceWhateverTheBlockSize) {
    static std::vector<std::pair<uint64_t, uint64_t>> seen;  // bytes and total at each call
    tftp_callback_set([] {
        uint64_t bytes = 0, total = 0;
        tftp_progress_get(&bytes, &total);
        seen.emplace_back(bytes, total);
    });
    scoped_env block_size{"QUEN_TFTP_BLKSIZE", "4096"};
    scoped_env lockstep{"QUEN_TFTP_WINDOWSIZE", "1"};
    const std::string content = pattern(100000);
    for (bool known : {true, false}) {
        for (bool put : {false, true}) {
            SCOPED_TRACE(std::string(known ? "size known" : "size unknown") + (put ? " put" : " get"));
            seen.clear();
            option_list grant = {{"blksize", "="}, {"windowsize", "="}};
            if (known) grant.emplace_back("tsize", "=");
            outcome o = transfer(dir, put, {.grant = grant}, content);
            ASSERT_EQ(o.result, 0) << tftp_strerror(o.result);
            ASSERT_EQ(seen.size(), (content.size() + 511) / 512);
            for (size_t k = 1; k <= seen.size(); ++k) {
                const uint64_t due = std::min<uint64_t>(512 * k, content.size());
                EXPECT_GE(seen[k - 1].first, due) << k;
                EXPECT_LT(seen[k - 1].first, due + 4096) << k;
                EXPECT_EQ(seen[k - 1].second, known || put ? content.size() : 0u) << k;
            }
        }
    }
}

} // namespace
