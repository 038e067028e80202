// Calls from several threads at once: a call that starts while another runs is refused before it
// changes anything, no client gets another call's routing context, and once every thread has
// returned the process is as it was. Built with ThreadSanitizer too (scripts/check), where calls
// that do not overlap must raise no report, the TFTP client library's included.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "client_platform.h"
#include "fetra.h"
#include "proc/dialogue.h"
#include "support.h"

using namespace testing_support;

namespace {

constexpr const char *kRefused = "Error: Another copy is in progress.\n";

class Overlap : public ::testing::Test, protected client_platform {
  protected:
    void SetUp() override {
        for (const char *name : {"scp", "sftp", "curl"}) install_fake(bin, name);
        write_file(table, kSshTable);
        write_file(local, "image");
        // The dialogue's handler stays after a dialogue, as the shell expects: in place from the
        // start, so that the state before and after compares.
        struct sigaction sa = {};
        sa.sa_handler = fetra::scp_sigint_handler;
        sigaction(SIGINT, &sa, &old_int_);
    }
    void TearDown() override { sigaction(SIGINT, &old_int_, nullptr); }

    // Thread i's call number k: each thread has its own remote path, and a VRF by turns.
    int call(int i, int k) {
        copy_request req = ssh_request(i % 2 ? "red" : "blue");
        const std::string remote = "/img/t" + std::to_string(i) + ".bin";
        req.remote_path = remote.c_str();
        req.local_path = local.c_str();
        req.port = tftp_port;
        switch ((i + k) % 6) {
        case 0: return fetra_scp_put(&req);
        case 1: return fetra_sftp_put(&req);
        case 2: return fetra_http_put(&req, "pw");
        case 3: return fetra_https_put(&req);
        case 4: {
            req.server = "127.0.0.1";
            return fetra_tftp_put(&req);  // the client library, inside this process
        }
        default: {
            // On a terminal the fake would wait for its input's end for ever.
            const std::string client = bin + "/scp";
            char *argv[] = {const_cast<char *>("env"), const_cast<char *>("-u"), const_cast<char *>("FAKE_STDIN"),
                            const_cast<char *>(client.c_str()), const_cast<char *>(remote.c_str()), nullptr};
            return invoke_with_term_and_feed_password(argv, "pw");
        }
        }
    }

    std::string local = dir.file("a.bin");
    int tftp_port = closed_udp_port();
    struct sigaction old_int_ = {};

  private:
    // A loopback port with nothing behind it: the TFTP library's request is refused at once.
    static int closed_udp_port() {
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), len) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0)
            ADD_FAILURE() << "no loopback port";
        if (fd >= 0) close(fd);
        return ntohs(a.sin_port);
    }
};

TEST_F(Overlap, CallsThatOverlapAreRefusedAndNoneIsMixed) {
    constexpr int kThreads = 8, kCalls = 12;
    // Each client takes a while, so that calls meet.
    scoped_env script("FAKE_SCRIPT", "sleep 20\nprint 200");
    scoped_env read_stdin("FAKE_STDIN", "1");
    scoped_env tries("QUEN_TFTP_TRIES", "1");
    scoped_env wait("QUEN_TFTP_TIMEOUT_MS", "50");
    std::vector<std::vector<int>> results(kThreads);
    const process_state before = snapshot();
    const captured c = capture([&] {
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i)
            threads.emplace_back([&, i] {
                while (!go.load()) std::this_thread::yield();
                for (int k = 0; k < kCalls; ++k) results[i].push_back(call(i, k));
            });
        go = true;
        for (std::thread &t : threads) t.join();
        return 0;
    });
    const process_state after = snapshot();
    EXPECT_TRUE(before == after) << describe_difference(before, after);
    EXPECT_EQ(std::getenv("QUEN_CONTEXT"), nullptr);
    EXPECT_EQ(std::getenv("QUEN_SSH_VRFID"), nullptr);

    // Every call that did not run ended with the refusal's message and result. The TFTP calls
    // fail on their own too (nothing listens), so they are counted apart.
    std::size_t messages = 0;
    for (std::size_t at = c.out.find(kRefused); at != std::string::npos; at = c.out.find(kRefused, at + 1)) ++messages;
    std::size_t ran = 0, refused = 0, tftp_failed = 0;
    for (int i = 0; i < kThreads; ++i)
        for (int k = 0; k < kCalls; ++k) {
            const int r = results[i][k];
            if ((i + k) % 6 == 4) tftp_failed += r == COPY_ERR_FAILED;
            else if (r == 0) ++ran;
            else if (r == COPY_ERR_FAILED) ++refused;
            else ADD_FAILURE() << "thread " << i << " call " << k << " gave " << r;
        }
    EXPECT_GT(refused, 0u) << "no call met another";
    EXPECT_GT(ran, 0u);
    EXPECT_GE(messages, refused);
    EXPECT_LE(messages, refused + tftp_failed);

    // One client for each call that ran, with its own thread's context: blue is 8, red 7.
    const std::vector<fake_run> runs = read_record(record);
    EXPECT_EQ(runs.size(), ran);
    for (const fake_run &run : runs) {
        std::string all = run.stdin_text.value_or("");
        for (const std::string &w : run.argv) all += " " + w;
        int thread = -1;
        for (int i = 0; i < kThreads; ++i)
            if (all.find("/img/t" + std::to_string(i) + ".bin") != std::string::npos) thread = i;
        ASSERT_GE(thread, 0) << all;
        const bool runner = run.argv.size() == 2;  // the exported runner publishes nothing
        const char *expected = runner ? nullptr : thread % 2 ? "7" : "8";
        int published = 0;
        for (const char *name : {"QUEN_SSH_VRFID", "QUEN_CONTEXT"}) {
            auto it = run.env.find(name);
            if (it == run.env.end()) continue;
            ++published;
            EXPECT_TRUE(expected && it->second == expected) << name << "=" << it->second << " for thread " << thread;
        }
        EXPECT_EQ(published, expected ? 1 : 0) << "thread " << thread << ": " << all;
    }
}

// A call on a thread of its own after another thread's call has returned runs as usual: the slot
// is given back on every path, a refusal's and an allocation failure's included.
TEST_F(Overlap, CallsInTurnFromManyThreadsAllRun) {
    scoped_env script("FAKE_SCRIPT", "print 200");
    for (int i = 0; i < 6; ++i) {
        int result = -1;
        captured c = capture([&] {
            std::thread t([&] { result = call(i, 0); });
            t.join();
            return 0;
        });
        if (i % 6 == 4) continue;  // nothing listens for TFTP
        EXPECT_EQ(result, 0) << "call " << i << ": " << c.out;
        EXPECT_EQ(c.out.find(kRefused), std::string::npos);
    }
    copy_request missing = {};
    capture([&] { return fetra_scp_put(&missing); });
    scoped_env quiet("FAKE_SCRIPT", "exit 0");
    EXPECT_EQ(capture([&] { return call(1, 0); }).result, 0);
}

} // namespace
