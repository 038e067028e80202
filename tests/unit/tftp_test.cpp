// TFTP through the platform tool (against the fake client) and the library path's messages.
#include <gtest/gtest.h>

#include "fetra.h"
#include "client_platform.h"
#include "left_behind.h"
#include "support.h"

using namespace testing_support;

namespace {

std::vector<int> rollbar_calls;

} // namespace

// The unnamed namespace is closed before this definition and reopened after it, because a function
// inside would have internal linkage and no other translation unit could link to it. C linkage
// keeps the symbol name unmangled. The vector above is still reachable, being in the same
// translation unit.
extern "C" void qarv_util_rollbar_update(int finish) { rollbar_calls.push_back(finish); }

namespace {

// Value-initialisation zeroes whatever is not set here, so port, debug, vrf and src_ifindex start
// as in the "defaults" row below. The request only borrows its strings: a test that swaps one in
// must keep it alive until the transfer returns.
copy_request request(const char *server = "10.0.0.5") {
    copy_request r = {};
    r.server = server;
    r.local_path = "/flash/img.bin";
    r.remote_path = "images/img.bin";
    return r;
}

class TftpTool : public ::testing::Test, protected client_platform {
  protected:
    void SetUp() override { install_tool("quen-tftp", true); }

    // Runs one transfer and returns the tool's arguments without argv[0], so index 0 is the
    // direction word. Unless the tool ran exactly once the result is an empty vector, which fails
    // the caller's comparison instead of indexing a run that is not there.
    std::vector<std::string> words_of(way d, const copy_request &r) {
        outcome o = run([&] { return transfer(protocol::tftp, d, r); }, "");
        EXPECT_EQ(o.c.result, 0);
        EXPECT_EQ(o.c.out, "") << "the tool path prints nothing of its own";
        if (o.runs.size() != 1) return {};
        auto argv = o.runs[0].argv;
        argv.erase(argv.begin());
        return argv;
    }
};

TEST_F(TftpTool, WordsInBothDirectionsAndTheirVariants) {
    struct {
        const char *name;
        // Zero stands for no port given and reaches the tool as "-1"; another value is passed on
        // in decimal.
        int32_t port;
        bool debug;
        const char *vrf;
        // A non-zero index puts "default" in the VRF word even when a VRF is named. The largest
        // 32-bit value is among the rows because signed formatting would turn it into -1.
        uint32_t ifindex;
        const char *port_word, *debug_word, *vrf_word, *if_word;
    } cases[] = {
        {"defaults", 0, false, nullptr, 0, "-1", "0", "default", "0"},
        {"port 69", 69, false, nullptr, 0, "69", "0", "default", "0"},
        {"debug", 0, true, nullptr, 0, "-1", "1", "default", "0"},
        {"vrf alone", 0, false, "red", 0, "-1", "0", "red", "0"},
        {"empty vrf", 0, false, "", 0, "-1", "0", "default", "0"},
        {"interface wins over vrf", 0, false, "red", 5, "-1", "0", "default", "5"},
        {"interface alone", 1069, false, nullptr, 4294967295u, "1069", "0", "default", "4294967295"},
    };
    for (const auto &c : cases) {
        copy_request r = request();
        r.port = c.port;
        r.debug = c.debug;
        r.vrf = c.vrf;
        r.src_ifindex = c.ifindex;
        // Both directions name the local path before the remote one.
        std::vector<std::string> tail = {"10.0.0.5", c.port_word, "/flash/img.bin", "images/img.bin",
                                         c.debug_word, c.vrf_word, c.if_word};
        std::vector<std::string> put = {"1"}, get = {"0"};
        put.insert(put.end(), tail.begin(), tail.end());
        get.insert(get.end(), tail.begin(), tail.end());
        EXPECT_EQ(words_of(way::put, r), put) << c.name;
        EXPECT_EQ(words_of(way::get, r), get) << c.name;
    }
}

TEST_F(TftpTool, ValuesWithBlanksAndQuotesStayOneWord) {
    copy_request r = request("server name");
    r.local_path = "/flash/my 'img'.bin";
    r.remote_path = "";
    auto words = words_of(way::put, r);
    // Direction, server, port, local path, remote path, debug, VRF and interface make eight. A
    // blank that split a word would raise the count, and a dropped empty path would lower it. The
    // assertion also stops the test before the indexing below could run past the end.
    ASSERT_EQ(words.size(), 8u);
    EXPECT_EQ(words[1], "server name");
    EXPECT_EQ(words[3], "/flash/my 'img'.bin");
    EXPECT_EQ(words[4], "");
}

TEST_F(TftpTool, ReturnsTheRawStatusOfTheRun) {
    copy_request r = request();
    struct {
        const char *script;
        // This is the wait status, not the exit code: the code sits in the second byte, so exit 3
        // gives 3 * 256 = 768, while a killing signal sits in the low bits, so signal 9 gives 9.
        int status;
    } cases[] = {{"exit 1", 256}, {"exit 3", 768}, {"signal 9", 9}, {"print tool output\\n", 0}};
    for (const auto &c : cases) {
        for (way d : {way::put, way::get}) {
            EXPECT_EQ(run([&] { return transfer(protocol::tftp, d, r); }, c.script).c.result, c.status) << c.script;
        }
    }
}

TEST_F(TftpTool, RefusesBeforeRunningAnything) {
    struct {
        const char *server;
        const char *remote;
        const char *message;
    } cases[] = {
        {"10.0.0.5;reboot", "x", "Invalid character ';' in parameter\n"},
        {"10.0.0.5", "$(id)", "Parameter contains one or more invalid characters ($%&!~`)(<>|)\n"},
        {"10.0.0.5", nullptr, "Error: Missing parameter.\n"},
    };
    for (const auto &c : cases) {
        copy_request r = request(c.server);
        r.remote_path = c.remote;
        captured put = capture([&] { return fetra_tftp_put(&r); });
        EXPECT_EQ(put.out, c.message);
        // The two refusals have different results: a forbidden character gives -1, a null path
        // COPY_ERR_FAILED.
        EXPECT_EQ(put.result, c.remote ? -1 : COPY_ERR_FAILED);
    }
    // One check after the loop covers all the rows, since they share one fixture and so one
    // record.
    EXPECT_FALSE(exists(record)) << "nothing ran";
}

TEST_F(TftpTool, ACommandOverTheLimitIsRefusedNotCut) {
    copy_request r = request();
    // The fixed words with the request's: find the remote path length that lands exactly on 382.
    std::string base = tools + "/quen-tftp 1 10.0.0.5 -1 /flash/img.bin  0 default 0";
    // The length of the tools directory varies, so the padding is worked out at run time. With a
    // 30-character directory the base is 82 long, so 300 letters reach 382 and 301 go one over.
    // The base itself must not exceed 382, or the unsigned subtraction wraps and the string
    // constructor throws.
    std::string fits(382 - base.size(), 'a'), over(383 - base.size(), 'a');
    r.remote_path = fits.c_str();
    EXPECT_EQ(capture([&] { return fetra_tftp_put(&r); }).result, 0);
    r.remote_path = over.c_str();
    captured c = capture([&] { return fetra_tftp_put(&r); });
    EXPECT_EQ(c.result, -1);
    EXPECT_EQ(c.out, "Error: Command exceeds 382 characters.\n");
    EXPECT_EQ(read_record(record).size(), 1u) << "only the command that fits ran";
}

TEST_F(TftpTool, RepeatedCallsLeaveNothingBehind) {
    copy_request ok = request(), refused = request("a;b");
    // Each round takes both the path that runs the tool and the early return for the ';' in the
    // server name, so a resource kept by either would pile up over the repeats.
    expect_nothing_left_behind([&] {
        with_alternating_ends(50, [&] {
            fetra_tftp_put(&ok);
            fetra_tftp_get(&ok);
            fetra_tftp_get(&refused);
        });
    });
}

} // namespace
