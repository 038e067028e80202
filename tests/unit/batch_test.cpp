// The sftp batch runner: argument vectors, batch texts, traces and results, and the quoting of
// paths in the batch language (against the real sftp when it is installed).
#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <grp.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fetra.h"
#include "proc/batch.h"
#include "support.h"
#include "transfer/course.h"

using namespace testing_support;
using strings = std::vector<std::string>;

namespace {
// Read by the waitpid below and raised only by FailuresOfTheClient, for the length of one case.
// While it is false, a wait tells the true end of its child.
bool wait_fails = false;
} // namespace

// A wait that fails, for the cases that ask for one: the child is reaped all the same, so that
// none is left, and the caller learns nothing of its end.
extern "C" pid_t waitpid(pid_t pid, int *status, int options) {
    // The definition above takes the place of the C library's waitpid in this program, so calling
    // waitpid here would call itself without end; wait4 with a null usage does the same work. A
    // result of 0 (WNOHANG with the child still running) or -1 passes through as it is, so only a
    // wait that did reap a child is turned into ECHILD.
    const pid_t w = wait4(pid, status, options, nullptr);
    if (!wait_fails || w <= 0) return w;
    errno = ECHILD;
    return -1;
}

namespace {

// The batched runner as the SFTP batch path starts it: the client, its options and its target
// word, the batch on its input (an empty client makes an empty command), its end as it stands.
int run_batch(const strings &client, const std::string &target, const strings &options, std::string batch, bool debug) {
    // With no client words the options and the target are left out too, which gives the empty
    // command of the "no client words" case. Otherwise the order is client, options, target: sftp
    // expects its options before the destination, and words such as "sudo ip netns exec red sftp"
    // must stay in front of both.
    fetra::plan p;
    if (!client.empty()) {
        for (const std::string &w : client) p.cmd.add(w);
        for (const std::string &w : options) p.cmd.add(w);
        p.cmd.add(target);
    }
    p.how = fetra::batched{std::move(batch), debug};
    // From this pair the tests expect 0 for a client that exits 0 undisturbed, and COPY_ERR_FAILED
    // for exit 1, a signal, a program that is not there, an interruption and an end that could not
    // be learnt.
    return fetra::run(p, {fetra::as_status, COPY_ERR_FAILED});
}

int batch_put(const strings &client, const std::string &target, const char *first_line, const std::string &local,
              const std::string &remote, const strings &options, bool debug) {
    return run_batch(client, target, options, fetra::sftp_put_batch(first_line, local, remote), debug);
}

int batch_get(const strings &client, const std::string &target, const char *first_line, const std::string &local,
              const std::string &remote, const strings &options, bool debug, bool recursive) {
    // Recursion travels in the batch text, as "get -r ", and not in the argument vector. The local
    // path is passed first here, though the text names the remote one first.
    return run_batch(client, target, options, fetra::sftp_get_batch(first_line, local, remote, recursive), debug);
}

class Batch : public ::testing::Test {
  protected:
    temp_dir dir;
    std::string record = dir.file("record");
    void SetUp() override {
        // The fakes are found by name only once a test puts dir in front on PATH, so each test
        // sets PATH itself.
        for (const char *name : {"sftp", "sudo", "quen_sftp"}) install_fake(dir.path(), name);
    }
};

TEST_F(Batch, ArgumentVectorBatchTextAndTraces) {
    struct {
        const char *name;
        bool get;
        strings client;
        const char *target, *first_line, *local, *remote;
        strings options;
        bool debug, recursive;
        strings argv;
        const char *batch, *out;
    } cases[] = {
        {"upload", false, {"sftp"}, "u@h", nullptr, "a.bin", "b.bin", {}, false, false,
         {"sftp", "u@h"}, "put  \"a.bin\"  \"b.bin\" \nexit \n", ""},
        {"download with recursion and a first line", true, {"quen_sftp"}, "u@h", "progress", "l", "r", {}, false, true,
         {"quen_sftp", "u@h"}, "progress \nget -r  \"r\"  \"l\" \nexit \n", ""},
        {"download without recursion", true, {"sftp"}, "u@h", nullptr, "/flash/x", "/srv/y", {"-b", "-"}, false, false,
         {"sftp", "-b", "-", "u@h"}, "get   \"/srv/y\"  \"/flash/x\" \nexit \n", ""},
        {"paths with blanks", false, {"sftp"}, "u@h", nullptr, "my file", "dir/your file", {}, false, false,
         {"sftp", "u@h"}, "put  \"my file\"  \"dir/your file\" \nexit \n", ""},
        {"options and traces", false, {"sftp"}, "admin@10.0.0.1", nullptr, "a", "b", {"-o", "BatchMode=no"}, true, false,
         {"sftp", "-o", "BatchMode=no", "admin@10.0.0.1"}, "put  \"a\"  \"b\" \nexit \n",
         "argv[0]='sftp'\nargv[1]='-o'\nargv[2]='BatchMode=no'\nargv[3]='admin@10.0.0.1'\n"
         "Process exited normally:1  Exit status:0\n"},
        {"namespace words before the options", true, {"sudo", "ip", "netns", "exec", "red", "sftp"}, "u@[::1]", nullptr,
         "l", "r", {"-o", "BindAddress=::2"}, true, false,
         {"sudo", "ip", "netns", "exec", "red", "sftp", "-o", "BindAddress=::2", "u@[::1]"},
         "get   \"r\"  \"l\" \nexit \n",
         "argv[0]='sudo'\nargv[1]='ip'\nargv[2]='netns'\nargv[3]='exec'\nargv[4]='red'\nargv[5]='sftp'\n"
         "argv[6]='-o'\nargv[7]='BindAddress=::2'\nargv[8]='u@[::1]'\nProcess exited normally:1  Exit status:0\n"},
    };
    scoped_env p("PATH", dir.path() + ":/usr/bin:/bin"), r("FAKE_RECORD", record), in("FAKE_STDIN", "1"),
        s("FAKE_SCRIPT", "print client output\\n");
    for (const auto &c : cases) {
        // The record is removed before each case, so that the single run demanded below is this
        // case's own and not left over from the one before.
        std::remove(record.c_str());
        process_state before = snapshot();
        captured out = capture([&] {
            return c.get ? batch_get(c.client, c.target, c.first_line, c.local, c.remote, c.options, c.debug,
                                              c.recursive)
                         : batch_put(c.client, c.target, c.first_line, c.local, c.remote, c.options, c.debug);
        });
        process_state after = snapshot();
        EXPECT_EQ(out.result, 0) << c.name;
        // The client writes straight to the caller's output, after the argument trace.
        std::string expected = c.out;
        // With debug the client's line belongs between the argument trace and the "Process exited"
        // line, since that last line can be written only after the client has ended. Without debug
        // the expected trace is empty and the client's line is all there is.
        expected.insert(c.debug ? expected.rfind("Process") : 0, "client output\n");
        EXPECT_EQ(out.out, expected) << c.name;
        auto runs = read_record(record);
        ASSERT_EQ(runs.size(), 1u) << c.name;
        EXPECT_EQ(runs[0].argv, c.argv) << c.name;
        EXPECT_EQ(runs[0].stdin_text.value_or("<none>"), c.batch) << c.name;
        EXPECT_FALSE(runs[0].stdin_tty);
        // What snapshot records of this process has to be the same after the run as before it, so
        // a runner that changes such state and does not put it back fails here.
        EXPECT_TRUE(before == after) << c.name << "\n" << describe_difference(before, after);
    }
}

TEST_F(Batch, FailuresOfTheClient) {
    // Each case runs twice, as an upload with traces and as a download without. A death by signal
    // 9 has the wait status 9, whose exit byte is 0, so its trace reads "normally:0  Exit
    // status:0" and the result has to be a failure all the same. In the last case the end is
    // unknown, so no "Process exited" line may claim one.
    struct {
        const char *name, *script;
        strings client;
        const char *out;
        const char *quiet_out = "";  // without debug
        bool wait_fails = false;
    } cases[] = {
        {"exit 1", "exit 1", {"sftp"}, "argv[0]='sftp'\nargv[1]='u@h'\nProcess exited normally:1  Exit status:1\n"},
        {"killed", "signal 9", {"sftp"}, "argv[0]='sftp'\nargv[1]='u@h'\nProcess exited normally:0  Exit status:0\n"},
        {"no such program", "", {"fetra-no-such-sftp"},
         "argv[0]='fetra-no-such-sftp'\nargv[1]='u@h'\nProcess exited normally:1  Exit status:1\n"},
        {"no client words", "", {}, "Process exited normally:1  Exit status:1\n"},
        // sftp takes Ctrl-C for "go on" and exits 0 with half the file copied.
        {"interrupted, exits 0", "interrupt-caller", {"sftp"},
         "argv[0]='sftp'\nargv[1]='u@h'\nProcess exited normally:1  Exit status:0\nError: Copy interrupted.\n",
         "Error: Copy interrupted.\n"},
        {"interrupted, exit 1", "interrupt-caller\nexit 1", {"sftp"},
         "argv[0]='sftp'\nargv[1]='u@h'\nProcess exited normally:1  Exit status:1\nError: Copy interrupted.\n",
         "Error: Copy interrupted.\n"},
        {"its end unknown", "", {"sftp"}, "argv[0]='sftp'\nargv[1]='u@h'\n", "", true},
    };
    scoped_env p("PATH", dir.path() + ":/usr/bin:/bin");
    for (const auto &c : cases) {
        scoped_env s("FAKE_SCRIPT", c.script);
        wait_fails = c.wait_fails;
        process_state before = snapshot();
        captured out = capture([&] { return batch_put(c.client, "u@h", nullptr, "a", "b", {}, true); });
        process_state after = snapshot();
        EXPECT_EQ(out.result, COPY_ERR_FAILED) << c.name;
        EXPECT_EQ(out.out, c.out) << c.name;
        EXPECT_TRUE(before == after) << c.name << "\n" << describe_difference(before, after);
        captured quiet = capture([&] { return batch_get(c.client, "u@h", nullptr, "a", "b", {}, false, false); });
        EXPECT_EQ(quiet.result, COPY_ERR_FAILED) << c.name;
        EXPECT_EQ(quiet.out, c.quiet_out) << c.name;
        // Reset after both runs of the case. The checks above are EXPECTs, which do not leave the
        // test when they fail, so this line is reached and the next case waits truly again.
        wait_fails = false;
    }
}

TEST_F(Batch, BatchLargerThanAPipeStillReachesTheClient) {
    scoped_env p("PATH", dir.path() + ":/usr/bin:/bin"), r("FAKE_RECORD", record), in("FAKE_STDIN", "1");
    // 200000 bytes are more than a Linux pipe holds by default (65536). A runner that put the
    // whole batch into a pipe before the client began to read would block here for ever.
    const std::string remote(200000, 'r');
    EXPECT_EQ(batch_get({"sftp"}, "u@h", nullptr, "l", remote, {}, false, false), 0);
    auto runs = read_record(record);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].stdin_text.value_or(""), "get   \"" + remote + "\"  \"l\" \nexit \n");
}

TEST_F(Batch, NoProcessForTheClientGivesForkError) {
    // No process can be made where the lambda runs, so there is no client whose end could be told,
    // and the result must be COPY_ERR_FORK and not COPY_ERR_FAILED. An empty optional means that
    // the test could not get into that state, which is no failure of the runner.
    std::optional<int> result = as_nobody_without_processes(
        [&] { return batch_put({fake_client()}, "u@h", nullptr, "a", "b", {}, true); });
    if (!result) GTEST_SKIP() << "could not become nobody";
    EXPECT_EQ(*result, COPY_ERR_FORK);
}

TEST(BatchQuote, EachPathIsOneLiteralArgument) {
    // The path is put between double quotes, and only a backslash or a double quote inside gets a
    // backslash before it. The two characters \" thus become six: the opening quote, \\, \" and
    // the closing quote. An empty path still gives a pair of quotes, or the command would lose an
    // argument.
    struct {
        const char *path, *quoted;
    } cases[] = {
        {"plain", "\"plain\""},
        {"with blank", "\"with blank\""},
        {"dq\"uote", "\"dq\\\"uote\""},
        {"sq'uote", "\"sq'uote\""},
        {"back\\slash", "\"back\\\\slash\""},
        {"trailing\\", "\"trailing\\\\\""},
        {"\\\"", "\"\\\\\\\"\""},
        {"star*", "\"star*\""},
        {"#hash", "\"#hash\""},
        {"", "\"\""},
    };
    for (const auto &c : cases) EXPECT_EQ(fetra::sftp_batch_quote(c.path), c.quoted) << c.path;
}

// The names that the batch language could split, end early, unescape or glob.
const char *const kHardNames[] = {
    "with blank", "dq\"uote", "sq'uote", "back\\slash", "trail\\", "two\\\\back", "\\\"mix'\"", "star*",
    "q?mark", "br[ack]et", "open[", "#hash", " lead and trail ", "tab\tname", "caf\xc3\xa9",
    "-dash",  // a flag only where a whole path begins with it, which the transfers refuse
};

// The server's place differs between distributions; the first one that can be executed is taken,
// and an empty result makes the test skip.
std::string sftp_server() {
    for (const char *p : {"/usr/lib/openssh/sftp-server", "/usr/libexec/sftp-server", "/usr/lib/sftp-server"})
        if (access(p, X_OK) == 0) return p;
    return "";
}

// sftp itself, talking to a local sftp-server without any network, reads each name back
// exactly: uploads and downloads both ways, with decoys that a glob would also match.
TEST(BatchQuote, RealSftpCopiesEachHardNameLiterally) {
    std::string server = sftp_server();
    if (server.empty() || access("/usr/bin/sftp", X_OK) != 0) GTEST_SKIP() << "sftp or sftp-server not installed";
    temp_dir dir;
    const std::string src = dir.file("src/"), dst = dir.file("dst/");
    mkdir(src.c_str(), 0700);
    mkdir(dst.c_str(), 0700);
    // Each decoy is what a hard name would reach if it were misread: "star*" as a pattern matches
    // star and starX, "q?mark" matches qXmark, "br[ack]et" matches brket, and a name with two
    // backslashes, unescaped once too often, becomes two\back.
    for (const char *decoy : {"withXblank", "starX", "star", "qXmark", "bracket", "brket", "open", "two\\back"})
        write_file(src + decoy, "decoy");
    for (const std::string name : kHardNames) {
        // The content carries the name, so a copy taken from another source file is seen when it
        // is read back.
        write_file(src + name, "content of " + name);
        // With -D sftp talks to the given server program directly and opens no ssh connection, so
        // the target word names no host.
        const strings client = {"sftp", "-q", "-D", server};
        for (bool upload : {true, false}) {
            // The prefix keeps the two copies of a name apart, so a good upload cannot stand in
            // for a download that wrote nothing.
            const std::string to = dst + (upload ? "up-" : "down-") + name;
            captured r = capture([&] {
                return upload ? batch_put(client, "ignored", nullptr, src + name, to, {"-o", "BatchMode=no"}, false)
                              : batch_get(client, "ignored", nullptr, to, src + name,
                                                   {"-o", "BatchMode=no", "-b", "-"}, false, false);
            });
            EXPECT_EQ(r.result, 0) << name << (upload ? " up" : " down") << "\n" << r.out << r.err;
            EXPECT_EQ(read_file(to), "content of " + name) << name << (upload ? " up" : " down");
        }
    }
    // Nothing but the literal copies arrived.
    size_t arrived = 0;
    for (const auto &e : std::filesystem::directory_iterator(dst)) {
        (void)e;
        ++arrived;
    }
    // 16 names copied both ways make 32 files. A path split at a blank or matched as a pattern
    // could leave a further file, which the comparisons above would not notice.
    EXPECT_EQ(arrived, 2 * std::size(kHardNames));
}

} // namespace
