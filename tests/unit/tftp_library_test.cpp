// TFTP through the client library: the progress indicator and the outcome messages.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <filesystem>
#include <iterator>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "fetra.h"
#include "left_behind.h"
#include "support.h"

using namespace testing_support;

namespace {
// Collects the finish argument of each indicator callback in call order. The tests share it, so
// each one starts from an empty vector.
std::vector<int> rollbar_calls;
}

// C linkage gives this definition the plain symbol name that the transfer code links against, so
// indicator updates land in the vector instead of on a terminal.
extern "C" void qarv_util_rollbar_update(int finish) { rollbar_calls.push_back(finish); }

namespace {

// Runs first in this process, while the process-wide counter is still at its start.
TEST(TftpProgress, AdvancesOnTheFirstAndEveryFiftiethCallAcrossTransfers) {
    // Clearing the vector drops recorded calls only; the counter behind the progress function
    // keeps its value.
    rollbar_calls.clear();
    std::vector<int> advanced_on;
    for (int call = 1; call <= 120; ++call) {
        size_t before = rollbar_calls.size();
        fetra_tftp_print_progress_bar();
        if (rollbar_calls.size() != before) advanced_on.push_back(call);
    }
    EXPECT_EQ(advanced_on, (std::vector<int>{1, 51, 101}));
    // A finish value of 0 marks a transfer still under way; the failed transfers further down end
    // with a 1.
    EXPECT_EQ(rollbar_calls, (std::vector<int>{0, 0, 0}));

    // A second transfer continues the count: its 31st call is the 151st of the process.
    advanced_on.clear();
    // The first loop left the count at 120, so call 31 here is number 151, which is 1 + 3 * 50 and
    // advances the indicator again.
    for (int call = 1; call <= 31; ++call) {
        size_t before = rollbar_calls.size();
        fetra_tftp_print_progress_bar();
        if (rollbar_calls.size() != before) advanced_on.push_back(call);
    }
    EXPECT_EQ(advanced_on, (std::vector<int>{31}));
}

// Members are built in declaration order, so dir must stay ahead of tools and local, which both
// use its path. The request borrows the buffer of local, so a test must not reassign that string
// while req is in use.
class TftpLibrary : public ::testing::Test {
  protected:
    temp_dir dir;  // holds no quen-tftp: the library path is taken
    scoped_env tools{"FETRA_TEST_TOOLS_DIR", dir.path()};
    std::string local = dir.file("local.bin");
    copy_request req = {};
    void SetUp() override {
        req.server = "127.0.0.1";
        req.local_path = local.c_str();
        req.remote_path = "remote.bin";
        rollbar_calls.clear();
    }
};

// A UDP port on loopback where nothing listens.
int closed_port() {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in the address is still 0, so bind lets the system pick a free one, and getsockname
    // then reads back which it was.
    bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
    close(s);
    // The socket API keeps ports in network byte order, while the request takes a host-order
    // number such as 69.
    return ntohs(a.sin_port);
}

// Runs put and get against a port without a listener. The connection step still reports success,
// since UDP has no handshake, and the failure shows up only once copying has started.
TEST_F(TftpLibrary, AFailedTransferFinishesTheIndicatorAndSaysWhy) {
    write_file(local, "data");
    req.port = closed_port();
    struct {
        int (*call)(const copy_request *);
        const char *word;
    } cases[] = {{fetra_tftp_put, "put"}, {fetra_tftp_get, "get"}};
    for (const auto &c : cases) {
        // Each direction must produce exactly one finish call, so the calls of the previous case
        // are dropped first.
        rollbar_calls.clear();
        captured r = capture([&] { return c.call(&req); });
        EXPECT_EQ(r.result, COPY_ERR_FAILED);
        std::string head = "Trying to connect to tftp server......\nConnection to server Established. Copying Started.....\n"
                           "\nTFTP " + std::string(c.word) + " operation failed:";
        EXPECT_EQ(r.out.substr(0, head.size()), head) << r.out;
        EXPECT_EQ(r.out.substr(r.out.size() - 2), " \n") << r.out;
        // The head and the closing blank and newline are fixed text; any extra length is the
        // reason between them.
        EXPECT_GT(r.out.size(), head.size() + 2) << "the failure names its reason";
        EXPECT_EQ(rollbar_calls, (std::vector<int>{1}));
    }
    EXPECT_EQ(read_file(local), "data") << "a failed download leaves the local file alone";
}

// The request fails while connecting, before copying starts. So the output has no "operation"
// line, the indicator gets no finish call, and the download has not created the local file.
TEST_F(TftpLibrary, AConnectionFailureDoesNotFinishTheIndicator) {
    req.server = "";
    captured r = capture([&] { return fetra_tftp_get(&req); });
    EXPECT_EQ(r.result, COPY_ERR_FAILED);
    std::string head = "Trying to connect to tftp server......\n\nCould not connect to tftp server:";
    EXPECT_EQ(r.out.substr(0, head.size()), head) << r.out;
    EXPECT_EQ(r.out.back(), '\n');
    EXPECT_EQ(r.out.find("operation"), std::string::npos);
    EXPECT_TRUE(rollbar_calls.empty());
    EXPECT_FALSE(exists(local));
}

TEST_F(TftpLibrary, DebugTracesThePort) {
    req.server = "";
    req.debug = true;
    captured r = capture([&] { return fetra_tftp_put(&req); });
    // Searching backwards from position 0 can match only at the start, so a result of 0 means the
    // output begins with this text. A port left at 0 is traced as -1, while 69 below appears
    // unchanged.
    EXPECT_EQ(r.out.rfind("TFTP Port:-1\nTrying to connect", 0), 0u) << r.out;
    req.port = 69;
    r = capture([&] { return fetra_tftp_put(&req); });
    EXPECT_EQ(r.out.rfind("TFTP Port:69\n", 0), 0u) << r.out;
}

TEST_F(TftpLibrary, RepeatedFailuresLeaveNothingBehind) {
    write_file(local, "data");
    req.port = closed_port();
    copy_request unresolvable = req;
    unresolvable.server = "";
    expect_nothing_left_behind([&] {
        for (int i = 0; i < 100; ++i)
            capture([&] {
                fetra_tftp_put(&req);
                fetra_tftp_get(&req);
                return fetra_tftp_get(&unresolvable);
            });
    });
    auto left = std::filesystem::directory_iterator(dir.path());
    EXPECT_EQ(std::distance(left, std::filesystem::directory_iterator()), 1) << "only local.bin";
}

} // namespace
