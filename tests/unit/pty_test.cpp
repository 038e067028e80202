// Starting a client on a pseudo-terminal, and ending it.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "core/spawn.h"
#include "fetra.h"
#include "proc/pty.h"
#include "support.h"

using namespace testing_support;

namespace {

using clock_type = std::chrono::steady_clock;

// Measured on the steady clock, so a change of the system time cannot stretch or cut short the
// limits below.
double seconds_since(clock_type::time_point start) {
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

// Everything the master delivers until the client has closed the slave (bounded).
std::string drain(int master, int limit_ms = 5000) {
    std::string out;
    auto start = clock_type::now();
    char buf[4096];
    while (seconds_since(start) * 1000 < limit_ms) {
        struct pollfd p = {master, POLLIN, 0};
        // Waiting in slices of 100 ms lets the loop check its limit again when nothing arrives. An
        // interrupted poll is simply tried again.
        if (poll(&p, 1, 100) <= 0) continue;
        ssize_t n = read(master, buf, sizeof buf);
        // On Linux, reading a master whose slave is closed everywhere fails with EIO once the
        // buffered output is used up, so an error here is the normal end.
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

// Reads from the master until text has arrived (bounded).
bool await_text(int master, const std::string &text, std::string &seen) {
    // Everything read is appended to seen and the whole of it is searched, so text split over two
    // reads is found. Output that came after the text is kept for the caller.
    auto start = clock_type::now();
    char buf[4096];
    while (seen.find(text) == std::string::npos && seconds_since(start) < 5) {
        struct pollfd p = {master, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0) return false;
        seen.append(buf, static_cast<size_t>(n));
    }
    return seen.find(text) != std::string::npos;
}

// Looks every 10 ms, at most 500 times with the default limit. The pid must be a child of this
// process that has not been reaped. A child that is late is killed and reaped, and the test is
// marked as failed but goes on.
int wait_bounded(pid_t pid, int limit_ms = 5000) {
    int status = 0;
    for (int waited = 0; waited < limit_ms; waited += 10) {
        if (waitpid(pid, &status, WNOHANG) == pid) return status;
        usleep(10000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    ADD_FAILURE() << "child " << pid << " did not end in time";
    return status;
}

// Runs body in a forked child whose standard output goes to a file; gives back its exit code
// and what it printed. For what must not touch this process: its limits, its session.
std::pair<int, std::string> in_child(const std::function<int()> &body) {
    temp_dir dir;
    std::string out_path = dir.file("out");
    // Text still buffered at the fork would exist in both processes, and the child's copy would
    // end up in its output file.
    std::fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 1);
        close(fd);
        int code = body();
        // Standard output is a file here and so fully buffered, and _exit does not flush it.
        std::fflush(stdout);
        // Leaves without running destructors or exit handlers, which belong to the parent. A gtest
        // failure recorded in the child would be lost with it, so body reports through its exit
        // code.
        _exit(code);
    }
    int status = wait_bounded(pid);
    // -1 stands for a child ended by a signal and cannot be mistaken for an exit code, which is 0
    // to 255. The file is read only after the child has ended.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(out_path)};
}

class Launcher : public ::testing::Test {
  protected:
    // Must stay the first member: record and fake are initialised from it, in order of
    // declaration.
    temp_dir dir;
    std::string record = dir.file("record");
    std::string fake = dir.file("client");
    void SetUp() override { install_fake(dir.path(), "client"); }
};

TEST_F(Launcher, ClientRunsOnTheSlaveAsItsControllingTerminal) {
    scoped_env s("FAKE_SCRIPT", "ttycheck\nprompt >\nprint after\\n"), r("FAKE_RECORD", record),
        v("QUEN_SSH_VRFID", "7");
    char *argv[] = {fake.data(), const_cast<char *>("a b"), const_cast<char *>(""), nullptr};
    process_state before = snapshot();
    term_handle *h = invoke_with_term(argv);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(getsid(h->child_pid), h->child_pid) << "the client leads a session of its own";
    EXPECT_TRUE(fcntl(h->master_fd, F_GETFD) & FD_CLOEXEC);
    struct termios modes;
    ASSERT_EQ(tcgetattr(h->master_fd, &modes), 0);
    EXPECT_EQ(modes.c_lflag & fetra::kQuietLocalModes, 0u);
    EXPECT_NE(modes.c_lflag & ISIG, 0u) << "ISIG is left as it was";

    std::string seen;
    ASSERT_TRUE(await_text(h->master_fd, ">", seen));
    ASSERT_EQ(write(h->master_fd, "secret\n", 7), 7);
    seen += drain(h->master_fd);
    EXPECT_EQ(seen.find("secret"), std::string::npos) << "typed input came back: " << seen;
    EXPECT_NE(seen.find("after\r\n"), std::string::npos) << seen;
    int status = wait_bounded(h->child_pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    close(h->master_fd);
    std::free(h);
    process_state after = snapshot();
    EXPECT_TRUE(before == after) << describe_difference(before, after);

    auto runs = read_record(record);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].argv, (std::vector<std::string>{fake, "a b", ""}));
    EXPECT_EQ(runs[0].env["QUEN_SSH_VRFID"], "7");
    EXPECT_TRUE(runs[0].stdin_tty);
    EXPECT_EQ(runs[0].answers, std::vector<std::string>{"secret"});
    EXPECT_NE(read_file(record).find("ttycheck=same=1 icanon=0 echo=0 iexten=0 isig=1"), std::string::npos)
        << read_file(record);
}

TEST_F(Launcher, BareNameIsFoundThroughPath) {
    install_fake(dir.path(), "fetra-pty-client");
    scoped_env p("PATH", dir.path() + ":/usr/bin:/bin"), s("FAKE_SCRIPT", "exit 7"), r("FAKE_RECORD", record);
    char *argv[] = {const_cast<char *>("fetra-pty-client"), nullptr};
    term_handle *h = invoke_with_term(argv);
    ASSERT_NE(h, nullptr);
    drain(h->master_fd);
    int status = wait_bounded(h->child_pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7);
    close(h->master_fd);
    std::free(h);
    ASSERT_EQ(read_record(record).size(), 1u);
    // The client sees the bare name as its argv[0], not the path at which it was found.
    EXPECT_EQ(read_record(record)[0].argv[0], "fetra-pty-client");
}

// A failed start does not give a null record: the caller learns of it from the child's nonzero
// exit status. The three programs are a name not in PATH, a path that does not exist and a file
// without execute permission.
TEST_F(Launcher, ProgramThatCannotStartIsAClientThatFailedAtOnce) {
    write_file(dir.file("not-executable"), "#!/bin/sh\n", 0644);
    scoped_env p("PATH", dir.path() + ":/usr/bin:/bin");
    for (std::string program : {std::string("fetra-no-such-program"), dir.file("missing"), dir.file("not-executable")}) {
        char *argv[] = {program.data(), nullptr};
        process_state before = snapshot();
        term_handle *h = nullptr;
        captured c = capture([&] { return (h = invoke_with_term(argv)) != nullptr ? 1 : 0; });
        ASSERT_EQ(c.result, 1) << program << ": a record as for a started client";
        EXPECT_EQ(c.out, "") << program;
        drain(h->master_fd);  // ends: the slave was held and let go
        int status = wait_bounded(h->child_pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << program;
        close(h->master_fd);
        std::free(h);
        process_state after = snapshot();
        EXPECT_TRUE(before == after) << program << "\n" << describe_difference(before, after);
    }
    EXPECT_EQ(invoke_with_term(nullptr), nullptr);
}

TEST_F(Launcher, ExhaustedDescriptorsGiveTheirMessages) {
    // With no descriptor free the master cannot open; with one free, the slave cannot.
    struct {
        int spare;
        const char *before_number, *after_number;  // the slave's number is the kernel's choice
    } cases[] = {{0, "Error: can't open  master pty\n", ""}, {1, "Error: can't open /dev/pts/", " errno 24\n"}};
    for (const auto &c : cases) {
        auto [code, out] = in_child([&] {
            // A limit of 64 allows descriptors 0 to 63. The dup loop takes all that are free, then
            // spare of them are given back from the top. With one spare, the master gets 63 and
            // nothing is left for the slave.
            struct rlimit lim = {64, 64};
            setrlimit(RLIMIT_NOFILE, &lim);
            while (dup(1) >= 0) {
            }
            for (int i = 0; i < c.spare; ++i) close(63 - i);
            char *argv[] = {fake.data(), nullptr};
            return invoke_with_term(argv) == nullptr ? 0 : 1;
        });
        EXPECT_EQ(code, 0) << c.before_number;
        // Searching backwards from position 0 tests for a prefix. If it is absent, "<no>" matches
        // neither expected ending.
        std::string rest = out.rfind(c.before_number, 0) == 0 ? out.substr(std::strlen(c.before_number)) : "<no>";
        if (*c.after_number) {
            // "12 errno 24\n" has its first non-digit at 2, which leaves " errno 24\n" to compare;
            // 24 is EMFILE on Linux.
            size_t digits = rest.find_first_not_of("0123456789");
            EXPECT_GT(digits, 0u) << out;
            rest = digits == std::string::npos ? "" : rest.substr(digits);
        }
        EXPECT_EQ(rest, c.after_number) << out;
    }
}

TEST(SlavePty, BecomesTheControllingTerminalOfANewSessionLeader) {
    auto [code, out] = in_child([] {
        setsid();
        char path[100];
        int master = fetra::open_master_pty(path, sizeof path);
        if (master < 0 || fetra::open_slave_pty(path) < 0) return 2;
        return open("/dev/tty", O_RDWR) >= 0 ? 0 : 3;
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(out, "");

    captured c = capture([] { return fetra::open_slave_pty("/dev/pts/fetra-none"); });
    EXPECT_EQ(c.result, -1);
    EXPECT_EQ(c.out, "Error: can't open /dev/pts/fetra-none errno 2\n");
}

class Nuke : public Launcher {
  protected:
    // A fake client whose script has run up to "print ready".
    pid_t start(const std::string &script) {
        int ends[2];
        // With close-on-exec on both ends, the client keeps only the copy that becomes its
        // standard output.
        EXPECT_EQ(pipe2(ends, O_CLOEXEC), 0);
        scoped_env s("FAKE_SCRIPT", script + "\nprint ready\nsleep 20000");
        fetra::spawn_plan plan;
        plan.stdout_fd = ends[1];
        pid_t pid = fetra::spawn_child(fetra::command{{fake}}, plan);
        // Once the parent's write end is closed, a client that dies early gives end of file, and
        // the read below fails instead of blocking.
        close(ends[1]);
        char buf[5];
        struct pollfd p = {ends[0], POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, 5000), 1);
        // The five bytes are "ready". After them the script's own lines have run, so ignore-int is
        // in force before any signal is sent.
        EXPECT_EQ(read(ends[0], buf, 5), 5);
        close(ends[0]);
        return pid;
    }
};

// A client that ends on SIGINT is expected to take about one second, and one that ignores it about
// two, since it has to be killed. The bounds leave room for scheduling delays but keep the two
// cases apart.
TEST_F(Nuke, InterruptsThenKillsAndAlwaysReaps) {
    struct {
        const char *name, *script;
        double at_least, below;
    } cases[] = {
        {"ends on SIGINT", "", 0.9, 1.6},
        {"ignores SIGINT", "ignore-int", 1.9, 2.6},
    };
    for (const auto &c : cases) {
        process_state before = snapshot();
        pid_t pid = start(c.script);
        auto t0 = clock_type::now();
        captured r = capture([&] { return qarv_nuke_child(pid); });
        double took = seconds_since(t0);
        EXPECT_EQ(r.result, 0) << c.name;
        EXPECT_EQ(r.out, "") << c.name;
        EXPECT_GE(took, c.at_least) << c.name;
        EXPECT_LT(took, c.below) << c.name;
        process_state after = snapshot();
        EXPECT_TRUE(before == after) << c.name << "\n" << describe_difference(before, after);
    }
}

TEST_F(Nuke, EndedChildIsReapedAtOnce) {
    pid_t pid = start("");
    kill(pid, SIGTERM);
    // Wait until it is a zombie, without reaping it.
    siginfo_t info;
    // WNOWAIT leaves the zombie in place, so the reaping is still up to qarv_nuke_child.
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
    auto t0 = clock_type::now();
    EXPECT_EQ(qarv_nuke_child(pid), 0);
    // Well under the 0.9 seconds that a live client takes at least, so there was no wait for a
    // child already ended.
    EXPECT_LT(seconds_since(t0), 0.5);
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1) << "it has been reaped";
}

TEST_F(Nuke, SignalsNothingThatIsNotOneChildOfOurs) {
    // SIGINT now sets scp_abort instead of ending the test program, so a signal sent to our own
    // group can be detected afterwards.
    struct sigaction count = {}, old;
    count.sa_handler = [](int) { scp_abort = 1; };
    sigaction(SIGINT, &count, &old);
    scp_abort = 0;

    // A grandchild: alive, but another process's child.
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    pid_t middle = fork();
    if (middle == 0) {
        pid_t grandchild = fork();
        if (grandchild == 0) {
            // Ends by itself after about 10 seconds, should the test stop before killing it.
            for (int i = 0; i < 100; ++i) usleep(100000);
            _exit(0);
        }
        _exit(write(ends[1], &grandchild, sizeof grandchild) == sizeof grandchild ? 0 : 1);
    }
    pid_t grandchild = 0;
    ASSERT_EQ(read(ends[0], &grandchild, sizeof grandchild), static_cast<ssize_t>(sizeof grandchild));
    close(ends[0]);
    close(ends[1]);
    // With the middle process reaped, the grandchild is still running but cannot be waited for
    // from here.
    wait_bounded(middle);

    // To kill, 0 means the caller's process group, -1 every process it may signal, and another
    // negative number the group with that id. All of these must be refused before any signal goes
    // out.
    for (int pid : {0, -1, -static_cast<int>(getpgrp()), static_cast<int>(grandchild)}) {
        auto t0 = clock_type::now();
        EXPECT_EQ(qarv_nuke_child(pid), -1) << pid;
        EXPECT_LT(seconds_since(t0), 0.5) << pid;
    }
    EXPECT_EQ(scp_abort, 0) << "our own process group was signalled";
    // Signal 0 sends nothing and only checks that the process exists.
    EXPECT_EQ(kill(grandchild, 0), 0) << "the grandchild was signalled";
    kill(grandchild, SIGKILL);
    sigaction(SIGINT, &old, nullptr);
}

} // namespace
