// The fixture of the tests against the SSH lab's real server: one lab per test program, the
// platform table and stand-ins pointed at it, the lab's client wrappers first on PATH, and
// after each test a check that no output and no server log holds the password.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support.h"
#include "lab.h"

namespace testing_support {

class ssh_lab_test : public ::testing::Test {
  protected:
    static inline std::unique_ptr<ssh_lab> lab;

    static void SetUpTestSuite() {
        if (geteuid() == 0) lab = std::make_unique<ssh_lab>();
    }
    static void TearDownTestSuite() { lab.reset(); }

    // No single test may run longer than seconds; SIGALRM ends the program and the lab takes
    // itself down.
    explicit ssh_lab_test(unsigned seconds) : seconds_(seconds) {}

    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "the lab needs root";
        ASSERT_TRUE(lab && lab->ok()) << (lab ? lab->error() : "no lab");
        alarm(seconds_);
        lab->forget_host();
        lab->know_host_for_keys();
        table.emplace("FETRA_PLATFORM_TABLE", lab->get("TABLE"));
        libdir.emplace("FETRA_TEST_PLATFORM_LIBDIR", env_or("FETRA_PLATFORM_DIR", build_path("platform")));
        use_path(lab->get("BIN"));
        use_platform_tools(true);
        context.emplace("QUEN_CONTEXT", std::nullopt);
    }

    void TearDown() override {
        alarm(0);
        if (!lab || !lab->ok()) return;
        const std::string pw = lab->password();
        for (const std::string &out : outputs) EXPECT_EQ(out.find(pw), std::string::npos) << "an output holds the password";
        EXPECT_EQ(read_file(lab->get("SSHD_LOG")).find(pw), std::string::npos) << "the server's log holds the password";
    }

    // first (one or more directories) before the system's on PATH.
    void use_path(const std::string &first) {
        path.reset();
        path.emplace("PATH", first + ":/usr/bin:/bin:/usr/sbin:/sbin");
    }
    // The platform's SSH tools, or a platform without them: the stock clients.
    void use_platform_tools(bool present) {
        tools.reset();
        tools.emplace("FETRA_TEST_TOOLS_DIR",
                      present ? env_or("FETRA_PLATFORM_BIN", build_path("platform/bin")) : no_tools.path());
    }

    temp_dir local;
    temp_dir no_tools;
    std::optional<scoped_env> table, libdir, path, tools, context;
    std::vector<std::string> outputs;

  private:
    unsigned seconds_;
};

} // namespace testing_support
