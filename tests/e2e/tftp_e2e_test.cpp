// TFTP against real servers on loopback: a 200 MiB file both ways through the transfer
// functions on each of their two paths (the client library, the quen-tftp tool), with option
// negotiation on and off (in lockstep the block number wraps six times); the windowed path
// against atftpd, which grants the window that tftpd-hpa does not; a missing remote file; the
// tool's trace, routing context and interface.
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "fetra.h"
#include "quen_tftp.h"
#include "support.h"
#include "support/tftpd.h"

using namespace testing_support;
using namespace tftp_server;

namespace {
int advances = 0;  // of the shell's progress indicator
}

extern "C" void qarv_util_rollbar_update(int finish) {
    if (!finish) ++advances;
}

namespace {

constexpr uint64_t kBigSize = (200ull << 20) + 300;  // 409601 blocks of 512 bytes, 3204 of 65464

std::string tool() { return platform_bin() + "/quen-tftp"; }

// A run of a program with what it printed.
captured run(const std::vector<std::string> &words) {
    return capture([&] {
        pid_t pid = start_program(words);
        return pid < 0 ? -1 : wait_for(pid);
    });
}

// Writes the big file a chunk at a time: it is never held whole.
void write_big(const std::string &path) {
    std::ofstream out(path, std::ios::binary);
    std::vector<char> chunk(1 << 20);
    uint64_t x = 0x9e3779b97f4a7c15ull;
    for (uint64_t left = kBigSize; left > 0;) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(left, chunk.size()));
        for (size_t i = 0; i < n; ++i) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            chunk[i] = static_cast<char>(x);
        }
        out.write(chunk.data(), static_cast<std::streamsize>(n));
        left -= n;
    }
}

// Whether two files hold the same bytes, compared a chunk at a time.
bool same_bytes(const std::string &a, const std::string &b) {
    std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
    if (!fa || !fb) return false;
    std::vector<char> ca(1 << 20), cb(1 << 20);
    while (fa && fb) {
        fa.read(ca.data(), static_cast<std::streamsize>(ca.size()));
        fb.read(cb.data(), static_cast<std::streamsize>(cb.size()));
        if (fa.gcount() != fb.gcount() || !std::equal(ca.begin(), ca.begin() + fa.gcount(), cb.begin())) return false;
    }
    return !fa && !fb;
}

class TftpE2e : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (geteuid() != 0) return;
        server_dir = new temp_dir;
        write_big(server_dir->file("big.bin"));
        write_file(server_dir->file("small.txt"), "small file\n");
        server = serve(server_dir->path(), "127.0.0.1", port).release();
    }
    static void TearDownTestSuite() {
        delete server;
        delete server_dir;
    }
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "tftpd-hpa serves from a chroot and namespaces need root";
        ASSERT_NE(server, nullptr) << "in.tftpd (package tftpd-hpa) did not start";
        tftp_trace_set(nullptr, 0);
        tftp_callback_set(nullptr);
    }
    // What the server holds under `name`.
    static std::string on_server(const std::string &name) { return read_file(server_dir->file(name)); }
    static std::string big() { return server_dir->file("big.bin"); }
    static std::vector<std::string> tool_words(bool put, const std::string &local, const std::string &remote,
                                               const char *debug = "0", const char *vrf = "default",
                                               const char *ifindex = "0", int to_port = 0) {
        return {tool(), put ? "1" : "0", "127.0.0.1", std::to_string(to_port ? to_port : port), local, remote,
                debug, vrf, ifindex};
    }

    static inline temp_dir *server_dir = nullptr;
    static inline tftpd *server = nullptr;
    static inline int port = 0;
    temp_dir local;
};

// The transfer functions on each path, with negotiation on and off: the bytes arrive whole and
// the shell's indicator moves at the pace of the bytes (every 50th of 51200 calls over a
// transfer of known size; with the size unknown, every 50th of one call per 512 bytes).
struct big_case {
    bool via_tool, negotiate;
};

class TftpBig : public TftpE2e, public ::testing::WithParamInterface<big_case> {
  protected:
    void SetUp() override {
        TftpE2e::SetUp();
        if (IsSkipped()) return;
        if (GetParam().via_tool) std::filesystem::create_symlink(tool(), tools.file("quen-tftp"));
        req.server = "127.0.0.1";
        req.port = port;
    }
    temp_dir tools;
    scoped_env tools_env{"FETRA_TEST_TOOLS_DIR", tools.path()};
    scoped_env negotiate{"QUEN_TFTP_NEGOTIATE", GetParam().negotiate ? "1" : "0"};
    copy_request req{};
};

TEST_P(TftpBig, CopiesTwoHundredMebibytesBothWays) {
    const bool lib = !GetParam().via_tool;
    const std::string dest = local.file("big.bin");
    req.local_path = dest.c_str();
    req.remote_path = "big.bin";
    advances = 0;
    auto got = capture([&] { return fetra_tftp_get(&req); });
    ASSERT_EQ(got.result, 0) << got.out << got.err;
    EXPECT_TRUE(same_bytes(dest, big()));
    std::remove(dest.c_str());
    if (lib) {
        EXPECT_NE(got.out.find("\nTFTP get operation was successful\n"), std::string::npos) << got.out;
        // tftpd-hpa tells the size when asked; without options it stays unknown.
        const int expected = GetParam().negotiate ? 51200 / 50 : 409601 / 50;
        EXPECT_NEAR(advances, expected, 1);
    } else {
        EXPECT_EQ(got.out + got.err, "") << "the tool prints nothing";
    }

    const std::string remote = lib ? "fetra-lib-up.bin" : "fetra-tool-up.bin";
    const std::string source = big();
    req.local_path = source.c_str();
    req.remote_path = remote.c_str();
    advances = 0;
    got = capture([&] { return fetra_tftp_put(&req); });
    ASSERT_EQ(got.result, 0) << got.out << got.err;
    EXPECT_TRUE(same_bytes(server_dir->file(remote), big()));
    std::remove(server_dir->file(remote).c_str());
    if (lib) {
        EXPECT_NE(got.out.find("\nTFTP put operation was successful\n"), std::string::npos) << got.out;
        EXPECT_NEAR(advances, 51200 / 50, 1);
    }
}

INSTANTIATE_TEST_SUITE_P(PathsAndOptions, TftpBig,
                         ::testing::Values(big_case{false, true}, big_case{false, false}, big_case{true, true},
                                           big_case{true, false}),
                         [](const auto &info) {
                             return std::string(info.param.via_tool ? "Tool" : "Library") +
                                    (info.param.negotiate ? "Negotiated" : "Lockstep");
                         });

// atftpd grants the window: blocks go two at a time with one ACK each way, and the bytes
// arrive whole.
TEST_F(TftpE2e, WindowsWithAServerThatGrantsThem) {
    if (atftpd_program().empty()) GTEST_SKIP() << "no atftpd (scripts/check unpacks it into the build tree)";
    int wport = 0;
    auto windowed = serve<atftpd>(server_dir->path(), "127.0.0.1", wport);
    ASSERT_NE(windowed, nullptr) << "atftpd did not start";
    char *text = nullptr;
    size_t size = 0;
    FILE *trace = open_memstream(&text, &size);
    ASSERT_EQ(tftp_connect("127.0.0.1", wport), 0);
    tftp_trace_set(trace, 0xffffff);
    const std::string dest = local.file("big.bin");
    int r = tftp_get2("big.bin", dest.c_str(), 0);
    tftp_trace_set(nullptr, 0);
    fflush(trace);
    const std::string get_trace(text, size);
    EXPECT_EQ(r, 0) << tftp_strerror(r);
    EXPECT_TRUE(same_bytes(dest, big()));

    tftp_trace_set(trace, 0xffffff);
    r = tftp_put2(dest.c_str(), "windowed-up.bin", 0);
    tftp_trace_set(nullptr, 0);
    fclose(trace);
    const std::string put_trace = std::string(text, size).substr(get_trace.size());
    free(text);
    std::remove(dest.c_str());
    EXPECT_EQ(r, 0) << tftp_strerror(r);
    EXPECT_TRUE(same_bytes(server_dir->file("windowed-up.bin"), big()));
    std::remove(server_dir->file("windowed-up.bin").c_str());

    auto count = [](const std::string &s, const std::string &what) {
        size_t n = 0;
        for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
        return n;
    };
    for (const std::string *t : {&get_trace, &put_trace}) {
        EXPECT_NE(t->find("tftp: received OACK"), std::string::npos);
        EXPECT_NE(t->find("windowsize=2"), std::string::npos);
        EXPECT_EQ(count(*t, " DATA block "), 3204u);
        // One for every second block (3204 is the last), and for a get ACK 0 of the OACK.
        EXPECT_EQ(count(*t, " ACK block "), t == &get_trace ? 1603u : 1602u);
        EXPECT_EQ(count(*t, "(again)") + count(*t, "(gap)"), 0u);
    }
}

// A failed download leaves an existing destination alone and nothing beside it.
TEST_F(TftpE2e, AMissingRemoteFileFailsAndLeavesTheDestination) {
    const std::string dest = local.file("dest");
    write_file(dest, "keep me");
    ASSERT_EQ(tftp_connect("127.0.0.1", port), 0);
    EXPECT_STREQ(tftp_strerror(tftp_get2("missing.bin", dest.c_str(), 0)), "File not found");

    auto got = run(tool_words(false, dest, "missing.bin"));
    EXPECT_EQ(got.result, 1 << 8);
    EXPECT_EQ(got.err, "quen-tftp: get failed: File not found\n");
    EXPECT_EQ(read_file(dest), "keep me");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(local.path()), {}), 1);
}

TEST_F(TftpE2e, ToolTracesWithDebugAndKnowsItsWords) {
    // tftpd-hpa grants the block size, the size and the time-out, not the window.
    auto got = run(tool_words(false, local.file("s"), "small.txt", "1"));
    ASSERT_EQ(got.result, 0) << got.err;
    EXPECT_EQ(got.out, "tftp: sent RRQ \"small.txt\" octet blksize=65464 tsize=0 timeout=1 windowsize=2\n"
                       "tftp: received OACK blksize=65464 tsize=11 timeout=1\n"
                       "tftp: sent ACK block 0\n"
                       "tftp: received DATA block 1, 11 bytes\n"
                       "tftp: sent ACK block 1\n");
    EXPECT_EQ(read_file(local.file("s")), "small file\n");
    {
        scoped_env off{"QUEN_TFTP_NEGOTIATE", "0"};
        got = run(tool_words(true, local.file("s"), "small-up.txt", "1"));
        ASSERT_EQ(got.result, 0) << got.err;
        EXPECT_EQ(got.out, "tftp: sent WRQ \"small-up.txt\" octet\n"
                           "tftp: received ACK block 0\n"
                           "tftp: sent DATA block 1, 11 bytes\n"
                           "tftp: received ACK block 1\n");
        EXPECT_EQ(on_server("small-up.txt"), "small file\n");
    }

    // Bound to the loopback interface (index 1) the copy still works; an unknown index fails.
    got = run(tool_words(false, local.file("lo"), "small.txt", "0", "default", "1"));
    EXPECT_EQ(got.result, 0) << got.err;
    EXPECT_EQ(read_file(local.file("lo")), "small file\n");
    got = run(tool_words(false, local.file("x"), "small.txt", "0", "default", "99999"));
    EXPECT_EQ(got.result, 1 << 8);
    EXPECT_EQ(got.err.rfind("quen-tftp: no interface with index 99999", 0), 0u) << got.err;

    for (auto words : std::vector<std::vector<std::string>>{
             {tool(), "1", "127.0.0.1", "69"},
             {tool(), "2", "127.0.0.1", "-1", "a", "b", "0", "default", "0"},
             {tool(), "0", "127.0.0.1", "0", "a", "b", "0", "default", "0"},
             {tool(), "0", "127.0.0.1", "-1", "a", "b", "yes", "default", "0"}}) {
        got = run(words);
        EXPECT_EQ(got.result, 1 << 8) << words.size();
        EXPECT_EQ(std::count(got.err.begin(), got.err.end(), '\n'), 1) << got.err;
    }
}

TEST_F(TftpE2e, LibraryOverIpv6) {
    temp_dir dir6;
    write_file(dir6.file("six.txt"), "over IPv6\n");
    int port6 = 0;
    auto server6 = serve(dir6.path(), "::1", port6);
    ASSERT_NE(server6, nullptr);
    ASSERT_EQ(tftp_connect("::1", port6), 0);
    ASSERT_EQ(tftp_get2("six.txt", local.file("six").c_str(), 0), 0);
    EXPECT_EQ(read_file(local.file("six")), "over IPv6\n");
    ASSERT_EQ(tftp_put2(local.file("six").c_str(), "back.txt", 0), 0);
    EXPECT_EQ(read_file(dir6.file("back.txt")), "over IPv6\n");
}

// The transfer functions on each path: the library (no tool installed) and the tool.
class TftpTransfer : public TftpE2e, public ::testing::WithParamInterface<bool> {
  protected:
    void SetUp() override {
        TftpE2e::SetUp();
        if (IsSkipped()) return;
        if (GetParam()) std::filesystem::create_symlink(tool(), tools.file("quen-tftp"));
        req.server = "127.0.0.1";
        req.port = port;
    }
    bool via_tool() const { return GetParam(); }
    temp_dir tools;
    scoped_env tools_env{"FETRA_TEST_TOOLS_DIR", tools.path()};
    copy_request req{};
};

TEST_P(TftpTransfer, AMissingRemoteFileFails) {
    const std::string dest = local.file("dest");
    req.local_path = dest.c_str();
    req.remote_path = "missing.bin";
    auto got = capture([&] { return fetra_tftp_get(&req); });
    if (via_tool()) {
        EXPECT_EQ(got.result, 256);
        EXPECT_EQ(got.err, "quen-tftp: get failed: File not found\n");
    } else {
        EXPECT_EQ(got.result, COPY_ERR_FAILED);
        EXPECT_NE(got.out.find("\nTFTP get operation failed:File not found \n"), std::string::npos) << got.out;
    }
    EXPECT_FALSE(exists(dest));
}

// Calls that succeed and calls that fail, many times: nothing is left behind.
TEST_P(TftpTransfer, LeavesNothingBehind) {
    const std::string dest = local.file("s");
    req.local_path = dest.c_str();
    auto once = [&] {
        req.remote_path = "small.txt";
        EXPECT_EQ(capture([&] { return fetra_tftp_get(&req); }).result, 0);
        req.remote_path = "missing.bin";
        EXPECT_NE(capture([&] { return fetra_tftp_get(&req); }).result, 0);
        req.remote_path = "leak-up.txt";
        EXPECT_EQ(capture([&] { return fetra_tftp_put(&req); }).result, 0);
    };
    once();  // the first call may set up what lasts (stdio buffers)
    const process_state before = snapshot();
    for (int i = 0; i < 10; ++i) once();
    const process_state after = snapshot();
    EXPECT_TRUE(before == after) << describe_difference(before, after);
}

INSTANTIATE_TEST_SUITE_P(Paths, TftpTransfer, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "Tool" : "Library"; });

// The tool runs a transfer in its routing context's network namespace: a server that only
// the namespace has is reached through the VRF and not without it.
TEST_F(TftpE2e, ToolEntersTheNamespaceOfItsVrf) {
    const std::string ns = "fetra-tftp-" + std::to_string(getpid());
    ASSERT_EQ(run({"ip", "netns", "add", ns}).result, 0);
    struct cleanup {
        std::string ns;
        ~cleanup() { run({"ip", "netns", "del", ns}); }
    } remove_namespace{ns};
    ASSERT_EQ(run({"ip", "-n", ns, "link", "set", "lo", "up"}).result, 0);

    temp_dir dir;
    write_file(dir.file("inside.txt"), "from the namespace\n");
    write_file(local.file("table"), "vrf red 2 netns=" + ns + "\n");
    scoped_env table{"FETRA_PLATFORM_TABLE", local.file("table")};
    // Loopback is the namespace's only interface, so the server listens without --address, on 69.
    tftpd inside(dir.path(), "", 0, {"ip", "netns", "exec", ns}, false);
    captured got;
    for (int i = 0; i < 50 && inside.running(); ++i) {
        got = run(tool_words(false, local.file("in"), "inside.txt", "0", "red", "0", 69));
        if (got.result == 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(got.result, 0) << got.err;
    EXPECT_EQ(read_file(local.file("in")), "from the namespace\n");

    // The block asked for fits the outgoing interface: an MTU of 1500 less the IPv4, UDP and
    // TFTP headers, which the server grants; a 3000-byte file then takes three blocks.
    ASSERT_EQ(run({"ip", "-n", ns, "link", "set", "lo", "mtu", "1500"}).result, 0);
    write_file(dir.file("three.bin"), std::string(3000, 'x'));
    got = run(tool_words(false, local.file("three"), "three.bin", "1", "red", "0", 69));
    ASSERT_EQ(got.result, 0) << got.err;
    EXPECT_NE(got.out.find("sent RRQ \"three.bin\" octet blksize=1468 tsize=0"), std::string::npos) << got.out;
    EXPECT_NE(got.out.find("received OACK blksize=1468 tsize=3000"), std::string::npos) << got.out;
    EXPECT_NE(got.out.find("received DATA block 3, 64 bytes"), std::string::npos) << got.out;
    EXPECT_EQ(read_file(local.file("three")), std::string(3000, 'x'));

    // Outside, port 69 is closed, or a server there lacks the file.
    got = run(tool_words(false, local.file("out"), "inside.txt", "0", "default", "0", 69));
    EXPECT_EQ(got.result, 1 << 8);
    EXPECT_FALSE(exists(local.file("out")));
}

} // namespace
