// TFTP against a real tftpd-hpa on loopback: a file of more than 65535 blocks (the block number
// wraps) both ways through the client library, the quen-tftp tool and the transfer functions on
// each of their two paths; a missing remote file; the tool's routing context and interface.
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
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

constexpr size_t kBigSize = (40u << 20) + 300;  // 81921 blocks of 512 bytes
constexpr int kBigBlocks = 81921;

std::string platform_bin() {
    const char *dir = std::getenv("FETRA_PLATFORM_BIN");
    return dir ? dir : build_path("platform/bin");
}

std::string tool() { return platform_bin() + "/quen-tftp"; }

// A run of a program with what it printed.
captured run(const std::vector<std::string> &words) {
    return capture([&] {
        pid_t pid = start(words, false);
        return pid < 0 ? -1 : wait_for(pid);
    });
}

std::string big_content() {
    std::string s(kBigSize, '\0');
    uint64_t x = 0x9e3779b97f4a7c15ull;
    for (size_t i = 0; i < s.size(); ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        s[i] = static_cast<char>(x);
    }
    return s;
}

int progress_calls = 0;
void count_progress() { ++progress_calls; }

class TftpE2e : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (geteuid() != 0) return;
        server_dir = new temp_dir;
        big = new std::string(big_content());
        write_file(server_dir->file("big.bin"), *big);
        write_file(server_dir->file("small.txt"), "small file\n");
        server = serve(server_dir->path(), "127.0.0.1", port).release();
    }
    static void TearDownTestSuite() {
        delete server;
        delete big;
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
    static std::vector<std::string> tool_words(bool put, const std::string &local, const std::string &remote,
                                               const char *debug = "0", const char *vrf = "default",
                                               const char *ifindex = "0", int to_port = 0) {
        return {tool(), put ? "1" : "0", "127.0.0.1", std::to_string(to_port ? to_port : port), local, remote,
                debug, vrf, ifindex};
    }

    static inline temp_dir *server_dir = nullptr;
    static inline std::string *big = nullptr;
    static inline tftpd *server = nullptr;
    static inline int port = 0;
    temp_dir local;
};

TEST_F(TftpE2e, LibraryCopiesPastTheBlockWrapBothWays) {
    tftp_callback_set(count_progress);
    ASSERT_EQ(tftp_connect("127.0.0.1", port), 0);
    progress_calls = 0;
    int r = tftp_get2("big.bin", local.file("big.bin").c_str(), 0);
    ASSERT_EQ(r, 0) << tftp_strerror(r);
    EXPECT_TRUE(read_file(local.file("big.bin")) == *big);
    EXPECT_EQ(progress_calls, kBigBlocks);

    progress_calls = 0;
    r = tftp_put2(local.file("big.bin").c_str(), "lib-up.bin", 0);
    ASSERT_EQ(r, 0) << tftp_strerror(r);
    EXPECT_TRUE(on_server("lib-up.bin") == *big);
    EXPECT_EQ(progress_calls, kBigBlocks);
}

TEST_F(TftpE2e, ToolCopiesPastTheBlockWrapBothWays) {
    auto got = run(tool_words(false, local.file("big.bin"), "big.bin"));
    ASSERT_EQ(got.result, 0) << got.err;
    EXPECT_EQ(got.out + got.err, "");
    EXPECT_TRUE(read_file(local.file("big.bin")) == *big);

    got = run(tool_words(true, local.file("big.bin"), "tool-up.bin"));
    ASSERT_EQ(got.result, 0) << got.err;
    EXPECT_TRUE(on_server("tool-up.bin") == *big);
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
    auto got = run(tool_words(false, local.file("s"), "small.txt", "1"));
    ASSERT_EQ(got.result, 0) << got.err;
    EXPECT_EQ(got.out, "tftp: sent RRQ \"small.txt\" octet\n"
                       "tftp: received DATA block 1, 11 bytes\n"
                       "tftp: sent ACK block 1\n");
    EXPECT_EQ(read_file(local.file("s")), "small file\n");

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

TEST_P(TftpTransfer, CopiesPastTheBlockWrapBothWays) {
    const std::string dest = local.file("big.bin");
    req.local_path = dest.c_str();
    req.remote_path = "big.bin";
    auto got = capture([&] { return fetra_tftp_get(&req); });
    ASSERT_EQ(got.result, 0) << got.out << got.err;
    EXPECT_TRUE(read_file(dest) == *big);
    if (!via_tool()) {
        EXPECT_NE(got.out.find("\nTFTP get operation was successful\n"), std::string::npos) << got.out;
    }

    const std::string remote = via_tool() ? "fetra-tool-up.bin" : "fetra-lib-up.bin";
    req.remote_path = remote.c_str();
    got = capture([&] { return fetra_tftp_put(&req); });
    ASSERT_EQ(got.result, 0) << got.out << got.err;
    EXPECT_TRUE(on_server(remote) == *big);
    if (!via_tool()) {
        EXPECT_NE(got.out.find("\nTFTP put operation was successful\n"), std::string::npos) << got.out;
    }
}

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

    // Outside, port 69 is closed, or a server there lacks the file.
    got = run(tool_words(false, local.file("out"), "inside.txt", "0", "default", "0", 69));
    EXPECT_EQ(got.result, 1 << 8);
    EXPECT_FALSE(exists(local.file("out")));
}

} // namespace
