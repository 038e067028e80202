// What a call shares with its client and with the next call: the client holds no descriptor of
// the caller's but 0, 1 and 2, and the published routing context reaches the call's clients
// only, never the caller's environment.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "client_platform.h"
#include "core/client_env.h"
#include "fetra.h"
#include "support.h"

using namespace testing_support;

extern char **environ;

namespace {

class Isolation : public ::testing::Test, protected client_platform {
  protected:
    void SetUp() override {
        write_file(table, kSshTable);
        for (const char *c : {"scp", "sftp", "curl", "sudo"}) install_fake(bin, c);
    }
};

TEST_F(Isolation, ClientsHoldNoneOfTheCallersDescriptors) {
    // Left open across exec by the caller, as a careless host might.
    const int file = open("/dev/null", O_RDONLY);
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    struct {
        const char *name;
        protocol p;
        way d;
        bool password, tools;
    } cases[] = {
        {"tftp tool", protocol::tftp, way::put, false, true},   {"ftp tool", protocol::ftp, way::get, false, true},
        {"sftp batch", protocol::sftp, way::put, false, false}, {"sftp password", protocol::sftp, way::get, true, false},
        {"scp shell", protocol::scp, way::put, false, false},   {"scp password", protocol::scp, way::get, true, false},
        {"http upload", protocol::http, way::put, false, false}, {"https download, platform curl", protocol::https, way::get, false, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (const char *t : {"quen-tftp", "ftp", "curl"}) install_tool(t, c.tools);
        std::optional<held_password> pw;
        if (c.password) pw.emplace("pw-Xq7!tr");
        std::string script = c.password ? kSshPrompt : "";
        script += "fds\n";
        if (c.p == protocol::http) script += "print 200";
        outcome o = run([&] { return transfer(c.p, c.d, ssh_request(), nullptr, "pw"); }, script);
        ASSERT_EQ(o.runs.size(), 1u) << o.c.out;
        EXPECT_NE(o.record.find("fds=0 1 2\n"), std::string::npos) << o.record;
    }
    close(file);
    close(ends[0]);
    close(ends[1]);
}

TEST_F(Isolation, APublishedContextLastsTheCallOnly) {
    struct {
        const char *name;
        std::optional<std::string> context, vrfid;  // before the calls
    } cases[] = {
        {"both unset", std::nullopt, std::nullopt},
        {"the shell's context and an old id", "9", "5"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        scoped_env context("QUEN_CONTEXT", c.context), vrfid("QUEN_SSH_VRFID", c.vrfid);
        auto as_before = [&] {
            const char *now_context = std::getenv("QUEN_CONTEXT"), *now_vrfid = std::getenv("QUEN_SSH_VRFID");
            EXPECT_EQ(now_context ? std::optional<std::string>(now_context) : std::nullopt, c.context);
            EXPECT_EQ(now_vrfid ? std::optional<std::string>(now_vrfid) : std::nullopt, c.vrfid);
        };
        // An HTTPS copy in red publishes red's context for its client only ...
        outcome https = run([&] { return transfer(protocol::https, way::get, ssh_request("red")); }, "");
        ASSERT_EQ(https.runs.size(), 1u);
        EXPECT_EQ(https.runs[0].env.at("QUEN_CONTEXT"), "7");
        as_before();
        // ... so that a later SCP copy without a VRF takes the shell's own, not red's.
        outcome scp = run([&] { return transfer(protocol::scp, way::get, ssh_request(nullptr)); }, "");
        ASSERT_EQ(scp.runs.size(), 1u);
        EXPECT_EQ(scp.runs[0].env.at("QUEN_SSH_VRFID"), c.context.value_or("1"));
        as_before();
        // A refused call changes nothing either.
        copy_request refused = ssh_request("red");
        refused.user = "-x";
        run([&] { return transfer(protocol::sftp, way::get, refused); }, "");
        as_before();
    }
}

TEST(ClientEnvironment, IsWhatSetenvWouldHaveMadeWhileTheCallersStaysAsItIs) {
    scoped_env context("QUEN_CONTEXT", "9"), vrfid("QUEN_SSH_VRFID", std::nullopt);
    fetra::clear_published();
    std::vector<char *> storage;
    EXPECT_EQ(fetra::client_environment(storage), environ) << "nothing published: the caller's own";
    ASSERT_EQ(fetra::publish_to_clients("QUEN_SSH_VRFID", "7"), 0);
    ASSERT_EQ(fetra::publish_to_clients("QUEN_CONTEXT", "8"), 0);
    // A variable the caller has is replaced where it stands; a new one comes after the others.
    std::vector<std::string> expected, got;
    for (char **e = environ; *e; ++e) expected.push_back(std::strncmp(*e, "QUEN_CONTEXT=", 13) == 0 ? "QUEN_CONTEXT=8" : *e);
    expected.push_back("QUEN_SSH_VRFID=7");
    for (char *const *e = fetra::client_environment(storage); *e; ++e) got.push_back(*e);
    EXPECT_EQ(got, expected);
    EXPECT_STREQ(fetra::client_getenv("QUEN_CONTEXT"), "8");
    EXPECT_STREQ(std::getenv("QUEN_CONTEXT"), "9");
    EXPECT_EQ(std::getenv("QUEN_SSH_VRFID"), nullptr);
    fetra::clear_published();
    EXPECT_STREQ(fetra::client_getenv("QUEN_CONTEXT"), "9");
    EXPECT_EQ(fetra::client_getenv("QUEN_SSH_VRFID"), nullptr);
}

} // namespace
