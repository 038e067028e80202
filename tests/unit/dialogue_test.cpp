// The password dialogue against the fake client on real pseudo-terminals. The caller's own
// descriptor 0 is a pseudo-terminal too, so that every test also checks the caller's modes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

#include "fetra.h"
#include "proc/dialogue.h"
#include "support.h"

using namespace testing_support;

namespace {

using clock_type = std::chrono::steady_clock;

// Read from the steady clock, so a change of the system time during a test cannot upset the bounds
// on duration.
double seconds_since(clock_type::time_point start) {
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

// Asks the dialogue code for its log name instead of repeating it here. The tests need the same
// name from each call in one process, since they put things at that path before a run and look for
// it afterwards.
std::string log_path() {
    char buf[50];
    fetra::dialogue_log_path(buf, sizeof buf);
    return buf;
}

// Sends SIGINT to the whole process after a delay, as the interrupt key does; the sending
// thread itself never takes it.
class interrupt_later {
  public:
    explicit interrupt_later(int ms)
        : thread_([ms] {
              sigset_t all;
              sigfillset(&all);
              pthread_sigmask(SIG_BLOCK, &all, nullptr);
              std::this_thread::sleep_for(std::chrono::milliseconds(ms));
              // All signals are blocked in this thread by now, so the kernel hands the SIGINT to a
              // thread that can take it: the one waiting in the dialogue. SetUp has to have
              // installed a handler, because the default action would end the whole test process.
              kill(getpid(), SIGINT);
          }) {}
    // Leaving the scope waits until the signal has been sent, even if the dialogue returned early,
    // so it cannot strike a later check. A std::thread destroyed without a join would terminate
    // the process.
    ~interrupt_later() { thread_.join(); }

  private:
    std::thread thread_;
};

// What one dialogue gave: its return value, everything it wrote to standard output, and the time
// it took, capturing included.
struct talk_result {
    int result = 0;
    std::string out;
    double seconds = 0;
};

class Dialogue : public ::testing::Test {
  protected:
    // Must stay ahead of record and fake, whose initialisers ask it for paths.
    temp_dir dir;
    std::string record = dir.file("record");
    std::string fake = dir.file("client");
    // -1 means not open. saved_stdin keeps that value when the run had no descriptor 0, and
    // TearDown then closes 0 instead of restoring it.
    int caller_master = -1, saved_stdin = -1;
    struct termios caller_modes = {};
    process_state before;

    void SetUp() override {
        install_fake(dir.path(), "client");
        // The user's terminal: a pseudo-terminal in its default (canonical, echoing) modes, with
        // a line typed ahead that the dialogue must leave unread.
        // Descriptor 0 is held first (a run without standard input has none), so that the
        // terminal's own descriptors never land on it.
        saved_stdin = fcntl(0, F_DUPFD_CLOEXEC, 10);
        if (saved_stdin < 0) dup2(open("/dev/null", O_RDONLY | O_CLOEXEC), 0);
        caller_master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(caller_master, 0);
        ASSERT_EQ(grantpt(caller_master), 0);
        ASSERT_EQ(unlockpt(caller_master), 0);
        int slave = open(ptsname(caller_master), O_RDWR | O_NOCTTY);
        ASSERT_GE(slave, 0);
        dup2(slave, 0);
        close(slave);
        ASSERT_EQ(tcgetattr(0, &caller_modes), 0);
        ASSERT_NE(caller_modes.c_lflag & ICANON, 0u);
        ASSERT_EQ(write(caller_master, "typed ahead\n", 12), 12);
        // The handler stays installed after a dialogue: install it first so that the state
        // compared below does not differ by it.
        struct sigaction sa = {};
        sa.sa_handler = fetra::scp_sigint_handler;
        sigaction(SIGINT, &sa, nullptr);
        before = snapshot();
    }

    void TearDown() override {
        struct termios now = {};
        tcgetattr(0, &now);
        EXPECT_EQ(now.c_lflag, caller_modes.c_lflag) << "the caller's terminal modes changed";
        EXPECT_EQ(now.c_iflag, caller_modes.c_iflag);
        EXPECT_EQ(now.c_oflag, caller_modes.c_oflag);
        int flags = fcntl(0, F_GETFL);
        // If the dialogue had swallowed the line, a blocking read would hang the test here.
        // Non-blocking, it returns -1 and the check fails instead.
        fcntl(0, F_SETFL, flags | O_NONBLOCK);
        char buf[64] = {};
        EXPECT_EQ(read(0, buf, sizeof buf - 1), 12) << "descriptor 0 was read";
        EXPECT_STREQ(buf, "typed ahead\n");
        // Compared while the pseudo-terminal is still descriptor 0, as it was for the first
        // snapshot; the restoring below has to come after.
        process_state after = snapshot();
        EXPECT_TRUE(before == after) << describe_difference(before, after);
        EXPECT_FALSE(exists(log_path()));
        if (saved_stdin >= 0) {
            dup2(saved_stdin, 0);
            close(saved_stdin);
        } else {
            close(0);
        }
        close(caller_master);
        signal(SIGINT, SIG_DFL);
    }

    // Runs one whole dialogue with the fake client. The script and the record path travel in the
    // environment, which the client inherits, and both variables are scoped to this call.
    talk_result talk(const std::string &script, const char *password = "pw") {
        scoped_env s("FAKE_SCRIPT", script), r("FAKE_RECORD", record);
        char *argv[] = {fake.data(), nullptr};
        auto t0 = clock_type::now();
        captured c = capture([&] { return invoke_with_term_and_feed_password(argv, password); });
        return {c.result, c.out, seconds_since(t0)};
    }

    // The password and host answers the client noted in the first run of the record, or none if it
    // recorded no run. With several dialogues in one test, the later runs are not looked at.
    std::vector<std::string> answers() {
        auto runs = read_record(record);
        return runs.empty() ? std::vector<std::string>{} : runs[0].answers;
    }
};

TEST_F(Dialogue, AnswersThePromptAndTheHostQuestion) {
    struct {
        const char *name, *script, *password;
        std::vector<std::string> answers;
        const char *out;
    } cases[] = {
        {"prompt", "prompt Password: \nprint copied\\n", "pw", {"pw"}, "copied\r\n"},
        {"empty password", "prompt Password: ", "", {""}, ""},
        {"null password", "prompt Password: ", nullptr, {""}, ""},
        {"question each time before the prompt", "ask\nask\nprompt user@host's password: ", "pw", {"yes", "yes", "pw"},
         "Accepted the host key of server (127.0.0.1): \nAccepted the host key of server (127.0.0.1): \n"},
        {"question and prompt in one chunk", "prompt Are you sure? (yes/no) Password: ", "pw", {"pw"}, ""},
        // Only a last line that names the password and ends in ':' is a prompt.
        {"banner is no prompt", "print Authorized users only. Password use is logged.\\r\\n\nsleep 100\n"
         "prompt user@host's password: \nprint done\\n", "pw", {"pw"}, "done\r\n"},
        {"banner and prompt in one chunk", "prompt Authorized users only. Password use is logged.\\r\\n"
         "user@host's password: ", "pw", {"pw"}, ""},
        {"host question naming a password host gets its yes",
         "prompt The authenticity of host 'mypasswordhost (127.0.0.1)' can't be established.\\r\\n"
         "Are you sure you want to continue connecting (yes/no/[fingerprint])? \nprompt (u@mypasswordhost) Password: ",
         "pw", {"yes", "pw"}, "Accepted the host key of mypasswordhost (127.0.0.1): \n"},
        // The line names the host and the fingerprint the user would have been asked about, the
        // question's lines coming in chunks of their own.
        {"question in parts: the accepted key is shown",
         "print The authenticity of host '192.0.2.5 (192.0.2.5)' can't be established.\\r\\n\nsleep 50\n"
         "print ED25519 key fingerprint is SHA256:Zm9vYmFyYmF6cXV4.\\r\\nThis key is not known by any other names.\\r\\n\n"
         "sleep 50\nprompt Are you sure you want to continue connecting (yes/no/[fingerprint])? \n"
         "prompt alice@192.0.2.5's password: \nprint done\\n",
         "pw", {"yes", "pw"}, "Accepted the host key of 192.0.2.5 (192.0.2.5): SHA256:Zm9vYmFyYmF6cXV4.\ndone\r\n"},
        {"keyboard-interactive prompt", "prompt (alice@host) Password: ", "pw", {"pw"}, ""},
        {"prompt with trailing blanks and a tab", "prompt Password for alice:  \\t", "pw", {"pw"}, ""},
        {"a password line already answered is no prompt", "prompt Password: \nprint Password: ok\\n", "pw", {"pw"},
         "Password: ok\r\n"},
        {"question after the password is only shown", "prompt Password: \nprint Are you sure?\\n", "pw", {"pw"},
         "Are you sure?\r\n"},
        {"file named like a password in the progress", "prompt Password: \nprint passwords.txt   100%  12KB\\r\\n",
         "pw", {"pw"}, "passwords.txt   100%  12KB\r\r\n"},
        {"no such file before the password ends nothing",
         "print no such file: id_rsa\\n\nsleep 100\nprompt Password: \nprint done\\n", "pw", {"pw"}, "done\r\n"},
        {"prompt split over two chunks is not recognised", "tty Pass\nsleep 100\ntty word: \nsleep 100", "pw", {}, ""},
    };
    for (const auto &c : cases) {
        std::remove(record.c_str());
        talk_result t = talk(c.script, c.password);
        EXPECT_EQ(t.result, 0) << c.name;
        EXPECT_EQ(t.out, c.out) << c.name;
        EXPECT_EQ(answers(), c.answers) << c.name;
    }
}

TEST_F(Dialogue, ConnectionFailuresEndTheDialogueAndItsClient) {
    struct {
        const char *text, *message;
        bool needs_password;
    } failures[] = {
        {"ssh: connect to host h port 22: Connection timed out", "\nError: connection timed out\n", false},
        {"ssh: connect to host h port 22: No route to host", "\nError: no route to host\n", false},
        {"ssh: connect to host h port 22: Connection refused", "\nError: connection refused\n", false},
        {"scp: /x: No such file or directory", "\nError: no such file\n", true},
    };
    // The client outlives the hang-up of the closed master; SIGINT ends it. The fixture checks
    // that no child is left.
    for (const auto &f : failures) {
        for (bool after_password : {false, true}) {
            // Before the password this text ends nothing, as a case of the previous test shows, so
            // the client would sleep on and the dialogue with it.
            if (f.needs_password && !after_password) continue;
            std::string script = std::string("ignore-hup\n") + (after_password ? "prompt Password: \n" : "") + "print " +
                                 f.text + "\\r\\n\nsleep 30000";
            talk_result t = talk(script);
            EXPECT_EQ(t.result, -1) << f.text << after_password;
            // The message stands alone: the client's own failure line is not relayed, even after
            // the password, and no log follows.
            EXPECT_EQ(t.out, f.message) << f.text << after_password;
            // Leaves room for the wait of about a second between the hang-up and SIGINT, but not
            // for a second one before SIGKILL.
            EXPECT_LT(t.seconds, 1.2) << f.text << after_password;
        }
    }
    // One that the hang-up ends costs no wait at all.
    talk_result t = talk("print Connection refused\\r\\n\nsleep 30000");
    EXPECT_EQ(t.result, -1);
    EXPECT_LT(t.seconds, 0.2);
}

TEST_F(Dialogue, CallerIgnoringSigchldStillLearnsHowTheClientEnded) {
    signal(SIGCHLD, SIG_IGN);
    struct {
        const char *script;
        int result;
    } cases[] = {
        {"prompt Password: \nexit 255", 255},
        {"prompt Password: \nsignal 9", -1},
        {"prompt Password: \nprint ok\\n", 0},
    };
    for (const auto &c : cases) {
        talk_result t = talk(c.script);
        // A client ended by a signal gives -1, which no exit status, 0 to 255, can be mistaken
        // for.
        EXPECT_EQ(t.result, c.result) << c.script;
        struct sigaction now;
        sigaction(SIGCHLD, nullptr, &now);
        EXPECT_EQ(now.sa_handler, SIG_IGN) << "the caller's disposition is restored";
    }
    // Left ignored, it would make the kernel discard the status of children that later tests in
    // this process wait for.
    signal(SIGCHLD, SIG_DFL);
}

// waitpid takes 0 as any child of the process group and -1 as any child at all, so passing either
// on would collect a process the dialogue did not start.
TEST_F(Dialogue, HandleWithoutAChildIsRefusedAndReapsNoStranger) {
    pid_t stranger = fork();
    // _exit leaves without running the exit handlers or flushing the buffers copied from the test
    // process.
    if (stranger == 0) _exit(42);
    ASSERT_GT(stranger, 0);
    // Gives the child time to end, so that a mistaken wait would find it ready to be collected.
    usleep(20000);
    for (int pid : {0, -1}) {
        term_handle bogus = {-1, pid};
        EXPECT_EQ(scp_send_password_and_wait("pw", &bogus), -1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(stranger, &status, 0), stranger) << "the stranger was reaped by the dialogue";
    EXPECT_EQ(WEXITSTATUS(status), 42);
}

// Output after the password is relayed as it comes, and a non-zero exit then adds the log, with
// "--->" before each chunk. So "oops" appears twice in the second case, once live and once after
// the logged prompt. Success and a kill show no log.
TEST_F(Dialogue, ExitStatusIsPassedOnAndAFailureShowsTheLog) {
    struct {
        const char *name, *script;
        int result;
        const char *out;
    } cases[] = {
        {"success", "prompt Password: \nprint done\\n", 0, "done\r\n"},
        {"failure after the password", "prompt Password: \nprint oops\\n\nexit 1", 1, "oops\r\n--->Password: --->oops\r\n"},
        {"failure before the password", "print Permission denied\\n\nexit 255", 255, "--->Permission denied\r\n"},
        {"killed", "prompt Password: \nsignal 9", -1, "\nError: scp was killed\n"},
    };
    for (const auto &c : cases) {
        talk_result t = talk(c.script);
        EXPECT_EQ(t.result, c.result) << c.name;
        EXPECT_EQ(t.out, c.out) << c.name;
    }
}

TEST_F(Dialogue, ShownLogHoldsEveryChunkOfALongOutput) {
    const size_t bytes = 1 << 20;
    talk_result t = talk("prompt Password: \nemit " + std::to_string(bytes) + "\nexit 2");
    EXPECT_EQ(t.result, 2);
    // Stops here when output is short, because substr throws for a start beyond the end.
    ASSERT_GE(t.out.size(), bytes);
    EXPECT_EQ(t.out.substr(0, bytes), std::string(bytes, 'x')) << "relayed as it came";
    std::string log = t.out.substr(bytes), text;
    size_t markers = 0;
    // Walks the log from marker to marker and joins what lies between. Neither the prompt nor the
    // run of x holds "--->", so each hit is a real marker.
    for (size_t at = 0; at < log.size();) {
        ASSERT_EQ(log.compare(at, 4, "--->"), 0) << "at " << at;
        size_t next = log.find("--->", at + 4);
        text += log.substr(at + 4, next == std::string::npos ? std::string::npos : next - at - 4);
        ++markers;
        at = next == std::string::npos ? log.size() : next;
    }
    EXPECT_EQ(text, "Password: " + std::string(bytes, 'x'));
    // The prompt gives one chunk and 1048576 / 4096 = 256 is the least for the rest, so at least
    // 257 markers. Short reads may add more.
    EXPECT_GE(markers, 1 + bytes / 4096) << "one marker per chunk of at most 4096 bytes";
}

TEST_F(Dialogue, ClientThatCannotBeExecutedEndsWithItsFailureStatus) {
    char *argv[] = {const_cast<char *>("fetra-no-such-client"), nullptr};
    // Hides the fixture's member of the same name, to compare the state right around this one
    // call; TearDown still uses the member.
    process_state before = snapshot();
    captured c = capture([&] { return invoke_with_term_and_feed_password(argv, "pw"); });
    process_state after = snapshot();
    EXPECT_EQ(c.result, 127);
    EXPECT_EQ(c.out, "") << "an empty log";
    EXPECT_TRUE(before == after) << describe_difference(before, after);
}

// A server that allows one try hangs up instead of asking again: its refusal after the password
// is a wrong password too; a remote file's "Permission denied" after the login is not.
TEST_F(Dialogue, LoginRefusedAfterThePasswordIsAWrongPassword) {
    struct {
        const char *name, *script;
        int result;
        const char *out;
    } cases[] = {
        {"refused login", "prompt Password: \nprint alice@host: Permission denied (password).\\n\nexit 255", -2,
         "\nError: wrong password\n"},
        {"too many tries", "prompt Password: \nprint Received disconnect: Too many authentication failures\\n\nexit 255",
         -2, "\nError: wrong password\n"},
        {"a remote file the user may not read", "prompt Password: \nprint scp: /etc/shadow: Permission denied\\n\nexit 1",
         1, "scp: /etc/shadow: Permission denied\r\n--->Password: --->scp: /etc/shadow: Permission denied\r\n"},
        {"refused before any password", "print alice@host: Permission denied (publickey).\\n\nexit 255", 255,
         "--->alice@host: Permission denied (publickey).\r\n"},
    };
    for (const auto &c : cases) {
        talk_result t = talk(c.script);
        EXPECT_EQ(t.result, c.result) << c.name;
        EXPECT_EQ(t.out, c.out) << c.name;
    }
}

TEST_F(Dialogue, SecondPromptIsARefusedPasswordAndTheClientIsEnded) {
    // The client outlives the closed master (it ignores SIGHUP): it must get SIGINT, then SIGKILL.
    talk_result t = talk("ignore-hup\nnote-int\nprompt Password: \nprompt user@host's password: \nsleep 10000");
    // A refused password and an abort by the user both give -2; the message tells them apart.
    EXPECT_EQ(t.result, -2);
    EXPECT_EQ(t.out, "\nError: wrong password\n");
    // The client noted the signal, so SIGINT did reach it. The time bounds then place its end
    // after the first wait of about a second and before a second one.
    EXPECT_NE(read_file(record).find("got-int"), std::string::npos);
    EXPECT_GE(t.seconds, 0.9);
    EXPECT_LT(t.seconds, 1.8);

    // Deaf to SIGINT as well, the client costs both waits, about two seconds. The second prompt
    // has another wording than the first and must still count as one.
    t = talk("ignore-hup\nignore-int\nprompt Password: \nprompt (user@host) Password: \nsleep 10000");
    EXPECT_EQ(t.result, -2);
    EXPECT_EQ(t.out, "\nError: wrong password\n");
    EXPECT_GE(t.seconds, 1.9) << "killed only after SIGINT went unanswered";
    EXPECT_LT(t.seconds, 2.8);
}

TEST_F(Dialogue, InterruptKeyAbortsAtOnce) {
    struct {
        const char *name, *script;
    } cases[] = {
        {"silent before the password", "sleep 10000"},
        {"silent after the password", "prompt Password: \nsleep 10000"},
        // Busy relaying: the interrupt rarely lands inside the wait itself.
        {"relaying a flood", "prompt Password: \nemit 4000000000"},
    };
    for (const auto &c : cases) {
        talk_result t;
        {
            interrupt_later key(300);
            t = talk(c.script);
        }
        EXPECT_EQ(t.result, -2) << c.name;
        std::string tail = t.out.substr(t.out.size() > 24 ? t.out.size() - 24 : 0);
        EXPECT_EQ(tail, "\nError: aborted by user\n") << c.name;
        EXPECT_LT(t.seconds, 2.5) << c.name;
        EXPECT_EQ(scp_abort, 1);
    }
    struct sigaction now;
    sigaction(SIGINT, nullptr, &now);
    EXPECT_EQ(now.sa_handler, fetra::scp_sigint_handler);
    EXPECT_EQ(now.sa_flags & SA_RESTART, 0) << "a pending wait must return as interrupted";
}

TEST_F(Dialogue, LogIsPrivateAndNeverFollowsWhatStoodAtItsName) {
    std::string victim = dir.file("victim");
    write_file(victim, "keep\n");
    // A dialogue that opened the log through this link would write into the victim file.
    ASSERT_EQ(symlink(victim.c_str(), log_path().c_str()), 0);
    std::atomic<int> mode{-1};
    std::thread watch([&] {
        struct stat st;
        // Looks every 5 ms, for about a second at most. lstat does not follow the link, so the
        // planted one is passed over and the mode is taken from a regular file at that name; -1
        // remains if none appears.
        for (int i = 0; i < 200 && mode < 0; ++i, usleep(5000))
            if (lstat(log_path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode = static_cast<int>(st.st_mode & 07777);
    });
    // The pause keeps the log in place long enough for the watching thread to see it.
    talk_result t = talk("prompt Password: \nsleep 300\nexit 3");
    watch.join();
    EXPECT_EQ(t.result, 3);
    EXPECT_EQ(t.out, "--->Password: ");
    EXPECT_EQ(mode, 0600);
    EXPECT_EQ(read_file(victim), "keep\n");

    // When no log can be made, the dialogue goes on without one.
    ASSERT_EQ(mkdir(log_path().c_str(), 0700), 0);
    t = talk("prompt Password: \nprint oops\\n\nexit 1");
    EXPECT_EQ(t.result, 1);
    // With a log, the exit status 1 would have added "--->Password: --->oops\r\n" after this.
    EXPECT_EQ(t.out, "oops\r\n");
    EXPECT_EQ(answers(), std::vector<std::string>{"pw"});
    // Succeeds only if the directory is still there and empty, and clears the name for the check
    // in TearDown.
    EXPECT_EQ(rmdir(log_path().c_str()), 0);
}

// Takes the two halves separately: the first starts the client and returns a record, the second
// answers, waits and leaves the record for the caller to read and free.
TEST_F(Dialogue, HandOverThroughTheRecord) {
    // Set before the client is started, since it gets its environment at that moment.
    scoped_env s("FAKE_SCRIPT", "prompt Password: \nexit 4"), r("FAKE_RECORD", record);
    char *argv[] = {fake.data(), nullptr};
    term_handle *h = invoke_with_term(argv);
    ASSERT_NE(h, nullptr);
    captured c = capture([&] { return scp_send_password_and_wait("secret", h); });
    EXPECT_EQ(c.result, 4);
    EXPECT_EQ(c.out.find("secret"), std::string::npos);
    EXPECT_EQ(h->master_fd, -1) << "the master is closed and no longer named";
    std::free(h);
    EXPECT_EQ(scp_send_password_and_wait("pw", nullptr), -1);
}

} // namespace
