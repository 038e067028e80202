// The fixture of the tests against the lab's real servers: one lab per test program, the
// platform table and stand-ins pointed at it, the lab's client wrappers first on PATH, the
// calls whose output is kept, and after each test a check that no output and no server log
// holds the password. A suite with servers of its own starts them after the lab's.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support.h"
#include "lab.h"

namespace testing_support {

// The size of the files that the round trips and the large downloads copy.
inline constexpr std::size_t kTenMiB = 10 << 20;

class lab_test : public ::testing::Test {
  protected:
    static inline std::unique_ptr<ssh_lab> lab;

    static void SetUpTestSuite() {
        if (geteuid() == 0) lab = std::make_unique<ssh_lab>();
    }
    static void TearDownTestSuite() { lab.reset(); }

    // No single test may run longer than seconds; SIGALRM ends the program and the lab takes
    // itself down.
    explicit lab_test(unsigned seconds) : seconds_(seconds) {}

    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "the lab needs root";
        ASSERT_TRUE(lab && lab->ok()) << (lab ? lab->error() : "no lab");
        alarm(seconds_);
        lab->forget_host();
        lab->know_host_for_keys();
        env.emplace(lab->get("TABLE"), lab->get("BIN"));
        state_before = snapshot();
    }

    void TearDown() override {
        alarm(0);
        if (!lab || !lab->ok()) return;
        const std::string pw = lab->password();
        for (const std::string &out : outputs) EXPECT_EQ(out.find(pw), std::string::npos) << "an output holds the password";
        EXPECT_EQ(read_file(lab->get("SSHD_LOG")).find(pw), std::string::npos) << "the server's log holds the password";
    }

    // first (one or more directories, or none) before the system's on PATH.
    void use_path(const std::string &first) { env->use_path(first); }
    // The platform's tools, or a platform without them: the stock clients.
    void use_platform_tools(bool present) { env->use_platform_tools(present); }

    // The server's file below the lab's REMOTE.
    std::string remote(const std::string &relative) const { return lab->get("REMOTE") + "/" + relative; }
    // A traced request for the server's `remote_file` and the local file `local_name`; a suite
    // whose client needs more (a password) adds it, for the round trip's requests too.
    virtual copy_request request(const std::string &remote_file, const std::string &local_name) {
        copy_request r = lab_request(*lab, kept, remote_file, local.file(local_name));
        r.debug = true;
        return r;
    }

    // A call whose output is kept for the check after the test.
    captured watched(const std::function<int()> &call) {
        captured c = capture(call);
        outputs.push_back(c.out + c.err);
        return c;
    }
    captured copy(protocol p, way d, const copy_request &req, const compact_context *ctx = nullptr) {
        return watched([&] { return transfer(p, d, req, ctx); });
    }

    // Uploads a fresh 10 MiB file and downloads it again, comparing the bytes both times; the
    // download's output in *download.
    void round_trip(protocol p, const std::string &name, bool use_netns, captured *download = nullptr) {
        const std::string data = random_bytes(kTenMiB);
        write_file(local.file(name + ".up"), data);
        copy_request up = request(name, name + ".up");
        up.use_netns = use_netns;
        captured u = copy(p, way::put, up);
        ASSERT_EQ(u.result, 0) << u.out << u.err;
        EXPECT_TRUE(read_file(remote(name)) == data) << "the upload differs";

        copy_request down = request(name, name + ".down");
        down.use_netns = use_netns;
        captured d = copy(p, way::get, down);
        ASSERT_EQ(d.result, 0) << d.out << d.err;
        EXPECT_TRUE(read_file(local.file(name + ".down")) == data) << "the download differs";
        if (download) *download = d;
    }

    // A tree of files, one with a blank in its name, downloaded recursively through the
    // namespace: every file arrives whole, and nothing else.
    void recursive_download(protocol p) {
        const std::vector<std::string> files = {"tree/a.txt", "tree/sub/b.bin", "tree/sub/deeper/c", "tree/with blank"};
        std::vector<std::string> contents;
        for (const auto &f : files) {
            contents.push_back(random_bytes(1000 + contents.size() * 70000));
            lab->put_remote(f, contents.back());
        }
        copy_request req = request("tree", "copy");
        req.use_netns = true;
        req.recursive = true;
        captured c = copy(p, way::get, req);
        ASSERT_EQ(c.result, 0) << c.out << c.err;
        std::size_t seen = 0;
        for (const auto &e : std::filesystem::recursive_directory_iterator(local.file("copy")))
            if (e.is_regular_file()) ++seen;
        EXPECT_EQ(seen, files.size());
        for (std::size_t i = 0; i < files.size(); ++i)
            EXPECT_TRUE(read_file(local.file("copy") + files[i].substr(4)) == contents[i]) << files[i];
    }

    // After a test of the SSH clients: none of them still runs, and this process is as it was
    // when the test began, but for the dialogue's SIGINT handler, which stays installed as the
    // shell expects.
    void expect_clients_gone_and_state_kept() const {
        process_state before = state_before;
        for (const std::string &text : {lab->get("KNOWN_HOSTS"), lab->get("USER") + "@127.0.0.1"})
            EXPECT_TRUE(no_process_mentions(text, std::chrono::seconds(5))) << "a client is still running: " << text;
        process_state after = snapshot();
        before.handlers.erase(SIGINT);
        after.handlers.erase(SIGINT);
        EXPECT_TRUE(before == after) << describe_difference(before, after);
    }

    // Whether the password clients' known hosts hold the server's key.
    bool host_known() const {
        const std::string cmd = "ssh-keygen -F 127.0.0.1 -f '" + lab->get("KNOWN_HOSTS") + "' >/dev/null 2>&1";
        return std::system(cmd.c_str()) == 0;
    }

    temp_dir local;
    std::optional<lab_environment> env;
    kept_texts kept;
    std::vector<std::string> outputs;
    // This process as the test found it, for the suites that check it is left so.
    process_state state_before;

  private:
    unsigned seconds_;
};

} // namespace testing_support
