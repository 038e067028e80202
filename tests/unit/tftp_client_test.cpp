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
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <set>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "quen_tftp.h"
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
    char buf[1024];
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
unsigned opcode(const packet &p) { return p.size() >= 2 ? static_cast<unsigned char>(p[1]) : 0; }
unsigned block(const packet &p) {
    return p.size() >= 4 ? static_cast<unsigned>(static_cast<unsigned char>(p[2]) << 8 | static_cast<unsigned char>(p[3])) : 0;
}
std::string describe(const packet &p) {
    static const char *names[] = {"?", "RRQ", "WRQ", "DATA", "ACK", "ERROR"};
    unsigned op = opcode(p);
    std::string s = names[op <= 5 ? op : 0];
    if (op >= 3) {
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
    bool twice = false;        // sends every answer twice
    int error_after = -1;      // gives up with ERROR 0 "Disk on fire" after this many blocks
    bool silent = false;       // answers nothing
    bool stranger = false;     // after block 1 other ports send the client DATA packets
    std::string content = {};  // what a download receives
};

// One transfer served from a thread: passive, it answers each packet and never retransmits
// on its own, so every retransmission seen comes from the client.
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
            if (opcode(p) == 1) serve_get(tid, client);
            else serve_put(tid, client);
            close(tid);
            return;
        }
    }

    // Waits for the packet op n, logging every packet; its first copy may be dropped.
    bool await(int tid, endpoint &client, unsigned op, unsigned n) {
        packet p;
        endpoint from;
        bool dropped = false;
        for (int i = 0; i < 100; ++i) {
            if (!receive(tid, 50, p, from)) {
                if (stop_) return false;
                continue;
            }
            received.push_back(p);
            last_ = p;
            if (opcode(p) != op || block(p) != n) continue;
            if (b_.drop_first && !dropped) {
                dropped = true;
                continue;
            }
            client = from;
            return true;
        }
        return false;
    }

    void answer(int tid, const endpoint &client, const packet &p) {
        send_to(tid, client, p);
        if (b_.twice) send_to(tid, client, p);
    }

    void serve_get(int tid, endpoint client) {
        for (unsigned n = 1;; ++n) {
            if (b_.error_after >= 0 && n > static_cast<unsigned>(b_.error_after)) {
                send_to(tid, client, error(0, "Disk on fire"));
                return;
            }
            size_t offset = (n - 1) * 512;
            std::string payload = offset < b_.content.size() ? b_.content.substr(offset, 512) : "";
            answer(tid, client, data(n, payload));
            if (!await(tid, client, 4, n)) return;
            if (n == 1 && b_.stranger) tell_stranger(client);
            if (payload.size() < 512) return;
        }
    }

    void serve_put(int tid, endpoint client) {
        answer(tid, client, ack(0));
        for (unsigned n = 1;; ++n) {
            if (!await(tid, client, 3, n)) return;
            if (b_.error_after >= 0 && n > static_cast<unsigned>(b_.error_after)) {
                send_to(tid, client, error(0, "Disk on fire"));
                return;
            }
            uploaded += last_.substr(4);
            answer(tid, client, ack(n));
            if (last_.size() < 4 + 512) return;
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
    packet last_;
};

std::string pattern(size_t size) {
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 7 + i / 512) & 0xff);
    return s;
}

std::set<std::string> listing(const std::string &dir) {
    std::set<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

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

// Sizes around the block: an empty file and an exact multiple end with an empty block.
TEST_F(TftpClient, BothWaysOverEachAddressForm) {
    struct {
        const char *server;
        int family;
        size_t size;
        int blocks;
    } cases[] = {
        {"127.0.0.1", AF_INET, 1100, 3}, {"localhost", AF_INET, 0, 1},
        {"::1", AF_INET6, 1024, 3},      {"[::1]", AF_INET6, 511, 1},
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
            EXPECT_EQ(server.received.front(), packet("\0\1remote.bin\0octet\0", 19));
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
            EXPECT_EQ(server.received.front(), packet("\0\2up.bin\0octet\0", 15));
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
    EXPECT_EQ(std::string(text, size), "tftp: sent RRQ \"f.bin\" octet\n"
                                       "tftp: received DATA block 1, 512 bytes\n"
                                       "tftp: sent ACK block 1\n"
                                       "tftp: received DATA block 2, 88 bytes\n"
                                       "tftp: sent ACK block 2\n");
    free(text);
}

} // namespace
