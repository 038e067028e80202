// The command model, the character check and the runner.
#include <gtest/gtest.h>

#include <csignal>
#include <unistd.h>

#include "core/command.h"
#include "core/encode.h"
#include "core/operands.h"
#include "core/refusal.h"
#include "core/spawn.h"
#include "support.h"

using namespace testing_support;
using fetra::command;

namespace {

// 1 when the character check passes text, else 0 after its refusal's message.
int check_characters(const char *text) {
    if (fetra::found r = fetra::shell_characters_in(text)) {
        fetra::report(*r);
        return 0;
    }
    return 1;
}

const char *const kSemicolon = "Invalid character ';' in parameter\n";
const char *const kOther = "Parameter contains one or more invalid characters ($%&!~`)(<>|)\n";
const char *const kHolds = "Error: Parameter holds a character it must not hold.\n";
const char *const kDash = "Error: Parameter must not begin with '-'.\n";

TEST(CharacterCheck, RefusesMetacharactersAndSaysWhichKind) {
    struct {
        const char *text;
        const char *message;
    } cases[] = {
        {"a;b", kSemicolon},       {"a;b|c", kSemicolon}, {"|;", kSemicolon}, {"x > y", kOther},
        {"f(x)", kOther},          {"100%", kOther},      {"%", kOther},      {"a$b", kOther},
        {"a&b", kOther},           {"!", kOther},         {"~", kOther},      {"`id`", kOther},
        {"<", kOther},             {"a|b", kOther},       {")", kOther},
    };
    for (const auto &c : cases) {
        captured r = capture([&] { return check_characters(c.text); });
        EXPECT_EQ(r.result, 0) << c.text;
        EXPECT_EQ(r.out, c.message) << c.text;
        EXPECT_EQ(r.err, "") << c.text;
    }
}

TEST(CharacterCheck, AcceptsEverythingElse) {
    const char *cases[] = {"", "a b", "a\nb", "it's", "\"q\"", "a\\b", "*", "?", "[x]", "{y}",
                           "#", "a=b", "u@h:/p", "/tftpboot/x.bin", "\t"};
    for (const char *text : cases) {
        captured r = capture([&] { return check_characters(text); });
        EXPECT_EQ(r.result, 1) << text;
        EXPECT_EQ(r.out, "") << text;
    }
}

class Runner : public ::testing::Test {
  protected:
    temp_dir dir;
    std::string record = dir.file("record");
    std::string fake = dir.file("client");
    void SetUp() override { install_fake(dir.path(), "client"); }
    int run_script(const std::string &script, command cmd = {}) {
        scoped_env s("FAKE_SCRIPT", script), r("FAKE_RECORD", record);
        if (cmd.words.empty()) cmd.add(fake);
        return fetra::shell_status(fetra::run_command(cmd));
    }
};

TEST_F(Runner, ReturnsTheShellCommandStatusForms) {
    EXPECT_EQ(run_script(""), 0);
    EXPECT_EQ(run_script("exit 2"), 512);
    EXPECT_EQ(run_script("exit 1"), 256);
    EXPECT_EQ(run_script("signal 9"), 9);
    EXPECT_EQ(run_script("signal 15"), 15);
    EXPECT_EQ(run_script("", command{{dir.file("missing")}}), 127 * 256);
    write_file(dir.file("not-executable"), "#!/bin/sh\n", 0644);
    EXPECT_EQ(run_script("", command{{dir.file("not-executable")}}), 127 * 256);
    EXPECT_EQ(run_script("", command{{"no-such-program-anywhere"}}), 127 * 256);
}

TEST_F(Runner, EachValueReachesTheProgramAsOneArgument) {
    const std::vector<std::string> values = {"with blank", "it's", "\"dq\"", "", "a\\b", "*", "$HOME x", "  "};
    command cmd{{fake}};
    for (const auto &v : values) cmd.add(v);
    // Values that the check refuses still travel whole through the unchecked runner.
    scoped_env r("FAKE_RECORD", record);
    EXPECT_EQ(fetra::shell_status(fetra::run_command(cmd)), 0);
    auto runs = read_record(record);
    ASSERT_EQ(runs.size(), 1u);
    std::vector<std::string> expected = {fake};
    expected.insert(expected.end(), values.begin(), values.end());
    EXPECT_EQ(runs[0].argv, expected);
}

TEST_F(Runner, ProgramIsFoundThroughPath) {
    scoped_env p("PATH", dir.path() + ":/usr/bin:/bin");
    EXPECT_EQ(run_script("exit 3", command{{"client", "x"}}), 3 * 256);
    ASSERT_EQ(read_record(record).size(), 1u);
    EXPECT_EQ(read_record(record)[0].argv[1], "x");
}

TEST_F(Runner, ChildGetsDefaultsAndCallerIsRestored) {
    // The caller ignores SIGTERM and blocks SIGUSR1: the child must not inherit either.
    struct sigaction ign = {}, old_term;
    ign.sa_handler = SIG_IGN;
    sigaction(SIGTERM, &ign, &old_term);
    sigset_t usr1, old_mask;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    sigprocmask(SIG_BLOCK, &usr1, &old_mask);

    process_state before = snapshot();
    int status = run_script("signal 15");
    process_state after = snapshot();
    EXPECT_EQ(status, 15) << "SIGTERM stayed ignored in the child";
    EXPECT_TRUE(before == after) << describe_difference(before, after);

    // grep finds its own mask blocking SIGUSR1 (and nothing else) only when it got the caller's.
    EXPECT_EQ(fetra::shell_status(fetra::run_command(command{{"grep", "-q", "^SigBlk:\t0*200$", "/proc/self/status"}})), 0)
        << "the caller's mask reaches the child";

    sigprocmask(SIG_SETMASK, &old_mask, nullptr);
    sigaction(SIGTERM, &old_term, nullptr);
}

TEST_F(Runner, CallerNotesInterruptsOnlyWhileTheCommandRuns) {
    // The child reads the caller's SIGINT disposition from its parent's status, then interrupts
    // it as the terminal would, and exits 0 as sftp in batch mode does.
    std::string script = "#!/bin/sh\ngrep '^SigIgn' /proc/$PPID/status > " + dir.file("ign") +
                         "\ngrep '^SigCgt' /proc/$PPID/status > " + dir.file("cgt") +
                         "\ngrep '^SigBlk' /proc/$PPID/status > " + dir.file("blk") + "\n[ -z \"$1\" ] || kill -INT $PPID\n";
    write_file(dir.file("peek.sh"), script, 0755);
    for (bool interrupt : {false, true}) {
        SCOPED_TRACE(interrupt ? "interrupted" : "not interrupted");
        command cmd{{dir.file("peek.sh")}};
        if (interrupt) cmd.add("interrupt");
        const fetra::run_outcome out = fetra::run_command(cmd);
        EXPECT_EQ(fetra::shell_status(out), 0);
        EXPECT_EQ(out.interrupted, interrupt);
        EXPECT_EQ(fetra::interrupted_status(out), SIGINT);
        const auto mask = [&](const char *name) { return std::stoull(read_file(dir.file(name)).substr(8), nullptr, 16); };
        EXPECT_TRUE(mask("cgt") & (1ull << (SIGINT - 1)));
        EXPECT_TRUE(mask("ign") & (1ull << (SIGQUIT - 1)));
        EXPECT_TRUE(mask("blk") & (1ull << (SIGCHLD - 1)));
        struct sigaction now;
        sigaction(SIGINT, nullptr, &now);
        EXPECT_EQ(now.sa_handler, SIG_DFL);
    }
    // A client that failed keeps its own status.
    EXPECT_EQ(fetra::interrupted_status({fetra::run_outcome::exited, 1}), 256);
}

TEST_F(Runner, CallerIgnoringSigchldStillGetsTheStatus) {
    // Ignored, the kernel would reap the child and its failure would go unseen.
    signal(SIGCHLD, SIG_IGN);
    EXPECT_EQ(run_script("exit 2"), 512);
    EXPECT_EQ(run_script(""), 0);
    struct sigaction now;
    sigaction(SIGCHLD, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_IGN);
    signal(SIGCHLD, SIG_DFL);
}

TEST(Operands, RefusedAndAllowedForms) {
    struct {
        const char *name, *user, *server, *local, *remote, *vrf;
        int ip_version;
        fetra::operand_rules rules;
        const char *out;  // "" when acceptable
    } cases[] = {
        {"plain", "alice", "192.0.2.5", "/f", "/r", "red", 4, {}, ""},
        {"IPv6 server", "alice", "2001:db8::5", "/f", "r:x", "", 6, {true, false, true}, ""},
        {"user with @ and :", "U@127.0.0.4:", "h", "/f", "/r", "", 4, {}, kHolds},
        {"user with /", "a/b", "h", "/f", "/r", "", 4, {}, kHolds},
        {"user opening a bracket", "[u", "h", "/f", "/r", "", 4, {}, kHolds},
        {"user with a blank", "a b", "h", "/f", "/r", "", 4, {}, kHolds},
        {"user with a control character", "a", "h", "/f", "/r", "", 4, {}, kHolds},
        {"server with @", "a", "x@h", "/f", "/r", "", 4, {}, kHolds},
        {"server with : over IPv4", "a", "h:22", "/f", "/r", "", 4, {}, kHolds},
        {"server with a bracket", "a", "[::1]", "/f", "/r", "", 6, {}, kHolds},
        {"server with ?", "a", "h?x", "/f", "/r", "", 4, {}, kHolds},
        {"server with #", "a", "h#x", "/f", "/r", "", 4, {}, kHolds},
        {"server with /", "a", "h/x", "/f", "/r", "", 4, {}, kHolds},
        {"server with DEL", "a", "h", "/f", "/r", "", 4, {}, kHolds},
        {"local path naming a host", "a", "h", "host:x", "/r", "", 4, {true, false, false}, kHolds},
        {"local path ./host:x", "a", "h", "./host:x", "/r", "", 4, {true, false, false}, ""},
        {"local path /d/host:x", "a", "h", "/d/host:x", "/r", "", 4, {true, false, false}, ""},
        {"host:x where no host is parsed", "a", "h", "host:x", "/r", "", 4, {}, ""},
        {"relative remote path in a URL", "a", "h", "/f", "r", "", 4, {false, true, false}, kHolds},
        {"vrf option in the prefix", "a", "h", "/f", "/r", "-x", 4, {false, false, true}, kHolds},
        {"vrf path in the prefix", "a", "h", "/f", "/r", "../x", 4, {false, false, true}, kHolds},
        {"vrf outside the prefix", "a", "h", "/f", "/r", "-x", 4, {}, ""},
        {"leading dash in user", "-oProxyCommand=x", "h", "/f", "/r", "", 4, {}, kDash},
        {"leading dash in server", "a", "-h", "/f", "/r", "", 4, {}, kDash},
        {"leading dash in local path", "a", "h", "-f", "/r", "", 4, {}, kDash},
        {"leading dash in remote path", "a", "h", "/f", "-r", "", 4, {}, kDash},
        {"null user", nullptr, "h", "/f", "/r", nullptr, 4, {true, true, true}, ""},
        {"values taken as given", "-u@h:", "-x@h/", "-f", "-r", "-x", 4, fetra::kTakenAsGiven, ""},
    };
    for (const auto &c : cases) {
        copy_request r = {};
        r.user = c.user;
        r.server = c.server;
        r.local_path = c.local;
        r.remote_path = c.remote;
        r.vrf = c.vrf;
        captured out = capture([&] {
            fetra::found refused = fetra::operand_refusal(r, c.ip_version, c.rules);
            if (refused) fetra::report(*refused);
            return refused ? 0 : 1;
        });
        EXPECT_EQ(out.result, *c.out ? 0 : 1) << c.name;
        EXPECT_EQ(out.out, c.out) << c.name;
    }
}

TEST(Encode, Base64AsHttpBasicCarriesIt) {
    EXPECT_EQ(fetra::base64_encode("alice:pw-Xq7tr"), "YWxpY2U6cHctWHE3dHI=");
    EXPECT_EQ(fetra::base64_encode("a:b"), "YTpi");
    EXPECT_EQ(fetra::base64_encode("ab"), "YWI=");
    EXPECT_EQ(fetra::base64_encode(std::string("\xff\x00", 2)), "/wA=");
    EXPECT_EQ(fetra::base64_encode(""), "");
}

TEST(Encode, PercentEncodingKeepsOnlyUnreservedBytes) {
    EXPECT_EQ(fetra::percent_encode("aZ09-._~"), "aZ09-._~");
    EXPECT_EQ(fetra::percent_encode("p@s/s:w#d %"), "p%40s%2Fs%3Aw%23d%20%25");
    EXPECT_EQ(fetra::percent_encode(std::string("\xc3\xa9\x00", 3)), "%C3%A9%00");
    EXPECT_EQ(fetra::percent_encode(""), "");
}

TEST_F(Runner, OutputBeforeTheRunIsFlushedFirst) {
    captured r = capture([&] {
        std::fputs("library line\n", stdout);
        return run_script("print client line\\n");
    });
    EXPECT_EQ(r.out, "library line\nclient line\n");
}

TEST(CommandModel, TextTraceAndLimits) {
    command c{{"/x/tool", "a b", "", "pw"}};
    EXPECT_EQ(c.text(), "/x/tool a b  pw");
    EXPECT_EQ(c.trace("pw"), "/x/tool a b  ********");
    EXPECT_EQ(command{{"u:pwpw@h"}}.trace("pw"), "u:****************@h");
    EXPECT_EQ(c.trace(""), c.text());
    EXPECT_EQ(c.trace(nullptr), c.text());

    EXPECT_FALSE(fetra::exceeds(std::string(382, 'x'), 382));
    fetra::found over = fetra::exceeds(std::string(383, 'x'), 382);
    ASSERT_TRUE(over);
    captured shown = capture([&] { return fetra::refuse(*over, 7); });
    EXPECT_EQ(shown.result, 7);
    EXPECT_EQ(shown.out, "Error: Command exceeds 382 characters.\n");
}

} // namespace
