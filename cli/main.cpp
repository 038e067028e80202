// fetra: a small caller of libfetra in the shell's place. It fills one copy_request from its
// command line, calls the exported function for a protocol and direction, and reports the
// result. The command line is read in args.cpp.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <optional>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "args.h"
#include "fetra.h"
#include "platform.h"
#include "quen_tftp_progress.h"

// A client library without it gives a bar and no figures.
#pragma weak tftp_progress_get

namespace {

using fetra_cli::invocation;

// What the shell holds beside the request: the compaction record and the passwords.
compact_context compaction = {};
std::string held_password;
fetra_cli::call_extras extras = {&compaction, nullptr};

// The signals that end fetra: each is noted, passed on to the copy, and ends fetra once the
// terminal is as it was.
const int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
volatile sig_atomic_t received_signal = 0;

void note_signal(int signo) { received_signal = signo; }

void child_ended(int) {}

// The handlers for the ending signals (and, when asked, one that lets SIGCHLD wake a wait), for
// a scope. The signals stay blocked except while fetra waits with wait_mask(), so that none
// slips in between a test of received_signal and the wait.
class signal_catcher {
  public:
    explicit signal_catcher(bool wake_on_child) : wake_on_child_(wake_on_child) {
        sigset_t caught;
        sigemptyset(&caught);
        for (int s : kEndingSignals) sigaddset(&caught, s);
        if (wake_on_child) sigaddset(&caught, SIGCHLD);
        sigprocmask(SIG_BLOCK, &caught, &before_);
        wait_mask_ = before_;
        for (int s : kEndingSignals) sigdelset(&wait_mask_, s);
        sigdelset(&wait_mask_, SIGCHLD);
        struct sigaction sa = {};
        sigemptyset(&sa.sa_mask);
        sa.sa_handler = note_signal;
        for (std::size_t i = 0; i < std::size(kEndingSignals); ++i)
            sigaction(kEndingSignals[i], &sa, &saved_[i]);
        sa.sa_handler = child_ended;
        if (wake_on_child) sigaction(SIGCHLD, &sa, &saved_child_);
    }
    // The mask first, so that a signal still pending meets fetra's handler, not the default.
    ~signal_catcher() {
        sigprocmask(SIG_SETMASK, &before_, nullptr);
        for (std::size_t i = 0; i < std::size(kEndingSignals); ++i)
            sigaction(kEndingSignals[i], &saved_[i], nullptr);
        if (wake_on_child_) sigaction(SIGCHLD, &saved_child_, nullptr);
    }
    signal_catcher(const signal_catcher &) = delete;
    signal_catcher &operator=(const signal_catcher &) = delete;

    const sigset_t *wait_mask() const { return &wait_mask_; }
    // What the copy's process starts with: the mask fetra found, the defaults for the
    // terminal's signals and `ending` for SIGTERM and SIGHUP, set while all are still blocked.
    void reset_in_child(void (*ending)(int)) const {
        for (int s : kEndingSignals) signal(s, SIG_DFL);
        if (wake_on_child_) signal(SIGCHLD, SIG_DFL);
        struct sigaction sa = {};
        sa.sa_handler = ending;
        sa.sa_flags = SA_RESTART;  // the library's own reads and waits go on
        sigemptyset(&sa.sa_mask);
        for (int s : {SIGTERM, SIGHUP}) sigaction(s, &sa, nullptr);
        sigprocmask(SIG_SETMASK, &before_, nullptr);
    }

  private:
    bool wake_on_child_;
    sigset_t before_, wait_mask_;
    struct sigaction saved_[std::size(kEndingSignals)], saved_child_ = {};
};

// In the copy's process: SIGTERM and SIGHUP end the clients the library started, so that the
// library sees its client fail and cleans up (a download's new file removed) before the process
// ends. The clients are found among the process's children, where orphans of theirs land too
// (a subreaper), since the library starts the password paths' clients in sessions of their own.
// fetra repeats the signal while the copy lasts: each time the clients of the moment are ended,
// hard after a while; a process found without clients several times running is itself in the
// way (the TFTP client library copies in it) and ends by the signal.
constexpr int kGentleStrikes = 10;
constexpr int kIdleStrikes = 3;
volatile sig_atomic_t strikes = 0, idle_strikes = 0;

// Async-signal-safe: the children listed by the kernel, each sent signo; how many there were.
int end_children(int signo) {
    int fd = open("/proc/thread-self/children", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    int found = 0;
    pid_t pid = 0;
    char buf[512];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) != 0;) {
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (ssize_t i = 0; i < n; ++i) {
            if (buf[i] >= '0' && buf[i] <= '9') {
                pid = pid * 10 + (buf[i] - '0');
            } else if (pid > 0) {
                kill(pid, signo);
                ++found;
                pid = 0;
            }
        }
    }
    if (pid > 0) {
        kill(pid, signo);
        ++found;
    }
    close(fd);
    return found;
}

void end_copy(int signo) {
    const int saved = errno;
    scp_abort = 1;  // the password dialogue ends its client itself and reports the abort
    strikes = strikes + 1;
    if (end_children(strikes > kGentleStrikes ? SIGKILL : signo) > 0) {
        idle_strikes = 0;
    } else {
        idle_strikes = idle_strikes + 1;
        if (idle_strikes >= kIdleStrikes) {
            signal(signo, SIG_DFL);
            raise(signo);  // delivered when the handler returns
        }
    }
    errno = saved;
}

// The terminal's modes as fetra found them, put back on every way out.
struct terminal_modes {
    bool saved = false;
    termios modes = {};

    void save() { saved = isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &modes) == 0; }
    // Only when changed: a fetra in the background must not touch the terminal (SIGTTOU).
    void restore() const {
        termios now;
        if (saved && tcgetattr(STDIN_FILENO, &now) == 0 && std::memcmp(&now, &modes, sizeof now) != 0)
            tcsetattr(STDIN_FILENO, TCSANOW, &modes);
    }
};
terminal_modes terminal;

int exit_code_for_signal(int signo) { return 128 + signo; }

// Erases what a progress line left on the terminal.
void erase_line() {
    if (isatty(STDOUT_FILENO)) std::fputs("\r\033[K", stdout);
    std::fflush(stdout);
}

enum class read_outcome { got, nothing, interrupted };

// Reads the password as the shell would ask for it: on the terminal without echo, else one line
// from standard input (for scripts).
read_outcome read_password(std::string &out) {
    const bool tty = isatty(STDIN_FILENO);
    signal_catcher catcher(false);
    if (tty) {
        // Quiet before the prompt shows, so that nothing typed at it is echoed.
        termios quiet = terminal.modes;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        if (terminal.saved) tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
        std::fputs("Password: ", stderr);
        std::fflush(stderr);
    }
    bool got = false;
    out.clear();
    for (char c;;) {
        if (received_signal) break;
        pollfd ready{STDIN_FILENO, POLLIN, 0};
        if (ppoll(&ready, 1, nullptr, catcher.wait_mask()) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        ssize_t n = read(STDIN_FILENO, &c, 1);
        if (n != 1) break;
        got = true;
        if (c == '\n') break;
        out += c;
    }
    terminal.restore();
    if (tty) std::fputs("\n", stderr);
    if (received_signal) {
        explicit_bzero(out.data(), out.size());
        out.clear();
        return read_outcome::interrupted;
    }
    if (!out.empty() && out.back() == '\r') out.pop_back();
    return got ? read_outcome::got : read_outcome::nothing;
}

// The rounds of passing an ending signal on: 200 ms apart, the copy killed after 6 s.
constexpr long kRoundNanoseconds = 200'000'000;
constexpr int kLastRound = 30;

// Progress off a terminal: what the copy writes to a standard stream that is no terminal (or,
// with --quiet, to any) passes through a pipe, where frames, text ended by a carriage return
// alone, are dropped and every line passes on.
class progress_filter {
  public:
    explicit progress_filter(int target) : target_(target) {}
    void feed(const char *data, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) take(data[i]);
        if (pending_.size() > kHeld) emit();  // a line with no end in sight goes on as it is
    }
    // At the end, text with no line feed passes on; a last frame does not.
    void finish() {
        if (!cr_) emit();
        pending_.clear();
        cr_ = false;
    }

  private:
    static constexpr std::size_t kHeld = 64 << 10;
    void take(char c) {
        if (cr_) {
            cr_ = false;
            if (c == '\n') {
                pending_ += "\r\n";
                emit();
                return;
            }
            pending_.clear();  // a frame: the next one overwrites it on a terminal
        }
        if (c == '\r') {
            cr_ = true;
        } else {
            pending_ += c;
            if (c == '\n') emit();
        }
    }
    void emit() {
        for (std::size_t done = 0; done < pending_.size();) {
            ssize_t n = write(target_, pending_.data() + done, pending_.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        pending_.clear();
    }
    int target_;
    std::string pending_;
    bool cr_ = false;
};

// The pipes that stand for standard output and standard error in the copy's process: none, one
// for each stream that is filtered, or one for both when they are the same file.
struct filtered_output {
    struct stream {
        int read_end = -1, write_end = -1;
        std::optional<progress_filter> filter;
    } streams[2];
    int child_fd[2] = {-1, -1};  // what the copy's process puts on 1 and 2

    bool open(bool quiet) {
        struct stat st[2];
        const bool filtered[2] = {quiet || !isatty(STDOUT_FILENO), quiet || !isatty(STDERR_FILENO)};
        const bool same = filtered[0] && filtered[1] && fstat(STDOUT_FILENO, &st[0]) == 0 &&
                          fstat(STDERR_FILENO, &st[1]) == 0 && st[0].st_dev == st[1].st_dev && st[0].st_ino == st[1].st_ino;
        for (int i = 0; i < 2; ++i) {
            if (!filtered[i] || (i == 1 && same)) continue;
            int fds[2];
            if (pipe2(fds, O_CLOEXEC) != 0) return false;
            streams[i].read_end = fds[0];
            streams[i].write_end = fds[1];
            streams[i].filter.emplace(i == 0 ? STDOUT_FILENO : STDERR_FILENO);
            child_fd[i] = fds[1];
        }
        if (same) child_fd[1] = child_fd[0];
        return true;
    }
    bool filtering() const { return child_fd[0] >= 0 || child_fd[1] >= 0; }
    // In the copy's process.
    void attach() const {
        for (int i = 0; i < 2; ++i)
            if (child_fd[i] >= 0) dup2(child_fd[i], i == 0 ? STDOUT_FILENO : STDERR_FILENO);
    }
    // In fetra, once the copy's process runs.
    void close_write_ends() {
        for (stream &s : streams) {
            if (s.write_end >= 0) close(s.write_end);
            s.write_end = -1;
        }
    }
    // Poll entries for the open read ends; how many.
    int poll_set(pollfd (&p)[2], int (&which)[2]) const {
        int n = 0;
        for (int i = 0; i < 2; ++i)
            if (streams[i].read_end >= 0) {
                p[n] = {streams[i].read_end, POLLIN, 0};
                which[n++] = i;
            }
        return n;
    }
    void pass_on(int i) {
        stream &s = streams[i];
        char buf[4096];
        ssize_t n = read(s.read_end, buf, sizeof buf);
        if (n < 0 && errno == EINTR) return;
        if (n > 0) {
            s.filter->feed(buf, static_cast<std::size_t>(n));
            return;
        }
        s.filter->finish();
        close(s.read_end);
        s.read_end = -1;
    }
    // After the copy's process ended: what its pipes still hold, for a moment at most (a client
    // it could not end might hold them open).
    void drain() {
        for (int round = 0; round < 50; ++round) {
            pollfd p[2];
            int which[2];
            const int n = poll_set(p, which);
            if (n == 0) return;
            if (poll(p, static_cast<nfds_t>(n), 100) <= 0) break;
            for (int k = 0; k < n; ++k)
                if (p[k].revents) pass_on(which[k]);
        }
        for (stream &s : streams)
            if (s.read_end >= 0) {
                s.filter->finish();
                close(s.read_end);
                s.read_end = -1;
            }
    }
    ~filtered_output() {
        close_write_ends();
        for (stream &s : streams)
            if (s.read_end >= 0) close(s.read_end);
    }
};

struct copy_outcome {
    bool ran = false;         // the copy's process reported a result
    int result = 0;
    bool aborted = false;     // the password dialogue saw the interrupt
    int ended_by_signal = 0;  // the copy's process was killed
};

// The copy's process: the call, and its result and abort written to report.
[[noreturn]] void copy_in_child(fetra_cli::transfer_call call, const copy_request &req, const int (&report)[2],
                                const filtered_output &output, const signal_catcher &catcher) {
    close(report[0]);
    output.attach();
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    catcher.reset_in_child(end_copy);
    int message[2] = {call(&req, extras), scp_abort};
    if (strikes) {
        // Orphans of the ended clients were handed to this process: none outlives the copy.
        end_children(SIGKILL);
        while (waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
        }
    }
    std::fflush(nullptr);
    ssize_t written = write(report[1], message, sizeof message);
    _exit(written == static_cast<ssize_t>(sizeof message) ? 0 : 1);
}

// Passes the copy's output on until its process ends, and an ending signal fetra received on to
// it; its wait status.
int wait_for_copy(pid_t pid, filtered_output &output, const signal_catcher &catcher) {
    int passed_on = 0, status = 0, rounds = 0;
    // Rounds go by the clock: the copy's output wakes fetra far more often than they pass.
    const auto round_length = std::chrono::nanoseconds(kRoundNanoseconds);
    std::chrono::steady_clock::time_point next_round{};
    for (;;) {
        // An ending signal sent to fetra alone (kill, not the terminal) reaches the copy too:
        // once as it came, then every round as SIGTERM or SIGHUP, which end the clients of the
        // moment (the library ignores SIGQUIT and only notes SIGINT around a client).
        timespec wait = {};
        const bool timed = received_signal != 0;
        if (timed) {
            const auto now = std::chrono::steady_clock::now();
            if (received_signal != passed_on) {
                passed_on = received_signal;
                kill(pid, passed_on);
                next_round = now + round_length;
            } else if (now >= next_round) {
                if (++rounds > kLastRound) kill(pid, SIGKILL);  // a copy that will not end; its clients were killed by now
                else kill(pid, passed_on == SIGHUP ? SIGHUP : SIGTERM);
                next_round = now + round_length;
            }
            const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(next_round - now).count();
            wait.tv_sec = static_cast<time_t>(left / 1'000'000'000);
            wait.tv_nsec = static_cast<long>(left % 1'000'000'000);
        }
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) break;
        if (r < 0 && errno != EINTR) break;
        if (r == 0) {
            pollfd p[2];
            int which[2];
            const int n = output.poll_set(p, which);
            if (ppoll(p, static_cast<nfds_t>(n), timed ? &wait : nullptr, catcher.wait_mask()) > 0)
                for (int k = 0; k < n; ++k)
                    if (p[k].revents) output.pass_on(which[k]);
        }
    }
    return status;
}

// Runs the copy in a child process, so that an interrupt reaches fetra even while the library
// keeps it from ending its caller around a client, and fetra can put the terminal back however
// the copy ends.
copy_outcome run_copy(fetra_cli::transfer_call call, const copy_request &req, bool quiet) {
    copy_outcome outcome;
    int report[2];
    filtered_output output;
    if (!output.open(quiet) || pipe2(report, O_CLOEXEC) != 0) {
        std::perror("fetra: pipe");
        return outcome;
    }
    signal_catcher catcher(true);
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) copy_in_child(call, req, report, output, catcher);
    close(report[1]);
    output.close_write_ends();
    // A reader of fetra's output that goes away does not end the copy: what it misses is lost.
    if (output.filtering()) signal(SIGPIPE, SIG_IGN);
    if (pid < 0) {
        std::perror("fetra: fork");
        close(report[0]);
        return outcome;
    }
    const int status = wait_for_copy(pid, output, catcher);
    output.drain();
    if (WIFSIGNALED(status)) outcome.ended_by_signal = WTERMSIG(status);
    int message[2];
    ssize_t n;
    do n = read(report[0], message, sizeof message);
    while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(sizeof message)) {
        outcome.ran = true;
        outcome.result = message[0];
        outcome.aborted = message[1] != 0;
    }
    close(report[0]);
    return outcome;
}

// Puts the password where the protocol takes it. An empty answer holds none for SFTP and SCP,
// whose clients then ask, or log in by key.
void hold_password(const invocation &inv, copy_request &req) {
    switch (fetra_cli::password_use_of(inv.protocol, inv.put)) {
    case fetra_cli::password_use::held:
        if (!held_password.empty()) g_terminal_password = held_password.c_str();
        break;
    case fetra_cli::password_use::request: req.password = held_password.c_str(); break;
    case fetra_cli::password_use::argument: extras.password = held_password.c_str(); break;
    case fetra_cli::password_use::none: break;
    }
}

// A missing source is named as the user gave it, before anything connects or asks; 0, or the
// exit code.
int missing_source(const invocation &inv) {
    if (!inv.put) return 0;
    struct stat st;
    const int fd = open(inv.local_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    const int why = fd < 0 ? errno : fstat(fd, &st) != 0 ? errno : S_ISDIR(st.st_mode) && !inv.recursive ? EISDIR : 0;
    if (fd >= 0) close(fd);
    if (!why) return 0;
    std::fprintf(stderr, "fetra: %s: %s\n", inv.local_path.c_str(), std::strerror(why));
    return fetra_cli::exit_local;
}

// The password from where the invocation says, held where the protocol takes it; 0, or the exit
// code when there is none to be had.
int take_password(const invocation &inv, copy_request &req) {
    std::string error;
    switch (inv.password_from) {
    case fetra_cli::password_source::none: break;
    case fetra_cli::password_source::url: held_password = inv.password; break;
    case fetra_cli::password_source::file:
        if (!fetra_cli::read_password_file(inv.password_file, held_password, error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return 2;
        }
        break;
    case fetra_cli::password_source::terminal:
        if (!terminal.saved) break;
        [[fallthrough]];
    case fetra_cli::password_source::prompt:
        switch (read_password(held_password)) {
        case read_outcome::got: break;
        case read_outcome::nothing: std::fputs("fetra: no password given\n", stderr); return 2;
        case read_outcome::interrupted: return exit_code_for_signal(received_signal);
        }
        break;
    }
    if (inv.password_from != fetra_cli::password_source::none &&
        (inv.password_from != fetra_cli::password_source::terminal || terminal.saved))
        hold_password(inv, req);
    return 0;
}

// What a copy that did not succeed tells, and fetra's exit code for it.
int report_failure(const invocation &inv, const copy_outcome &outcome) {
    const int interrupted = received_signal ? received_signal
                            : outcome.ended_by_signal == SIGINT || (outcome.ran && outcome.result == -2 && outcome.aborted)
                                ? SIGINT
                                : 0;
    if (interrupted) {
        erase_line();
        if (interrupted == SIGINT) std::fputs("fetra: interrupted\n", stderr);
        else std::fprintf(stderr, "fetra: ended by SIG%s\n", sigabbrev_np(interrupted));
        return exit_code_for_signal(interrupted);
    }
    std::fflush(stdout);
    if (outcome.ended_by_signal) {
        std::fprintf(stderr, "fetra: the copy ended by signal %d (SIG%s)\n", outcome.ended_by_signal,
                     sigabbrev_np(outcome.ended_by_signal));
        return fetra_cli::exit_failed;
    }
    if (!outcome.ran) return fetra_cli::exit_failed;
    const bool held = g_terminal_password != nullptr;
    std::fprintf(stderr, "fetra: copy failed: %s\n", fetra_cli::describe_result(inv.protocol, held, outcome.result).c_str());
    // The library's refusal names neither the field nor the character; fetra knows where it put
    // each part of the request.
    const std::string refused = fetra_cli::refused_character_line(inv);
    if (!refused.empty()) {
        std::fprintf(stderr, "%s\n", refused.c_str());
        return fetra_cli::exit_refused;
    }
    // The library names an unknown VRF three ways and an unusable source interface only with
    // --debug: one line of fetra's own for each.
    for (const std::string &line : {fetra_cli::unknown_vrf_line(inv.vrf), fetra_cli::source_interface_line(inv.ifindex, inv.server)})
        if (!line.empty()) std::fprintf(stderr, "%s\n", line.c_str());
    return fetra_cli::exit_code_of(held, outcome.result);
}

// The progress line: drawn at most ten times a second, and once more at the end.
struct progress_line {
    bool drawn = false;
    std::chrono::steady_clock::time_point start, last;
    int steps = 0, draws = 0;
};
progress_line progress;
constexpr int kBarWidth = 30;

std::string human(double bytes) {
    const char *units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    int u = 0;
    for (; bytes >= 1024 && u < 4; ++u) bytes /= 1024;
    char text[32];
    std::snprintf(text, sizeof text, u ? "%.1f %s" : "%.0f %s", bytes, units[u]);
    return text;
}

// "[#########       ]  80.0 MiB / 200.0 MiB  40%  652.3 MiB/s"; with the size unknown the
// bar runs round and the line shows the bytes and the rate.
void draw_progress(std::chrono::steady_clock::time_point now) {
    uint64_t bytes = 0, total = 0;
    const bool figures = tftp_progress_get != nullptr;
    const bool known = figures && tftp_progress_get(&bytes, &total) != 0;
    const double seconds = std::chrono::duration<double>(now - progress.start).count();
    const std::string rate = seconds > 0 ? human(static_cast<double>(bytes) / seconds) + "/s" : "";
    char bar[kBarWidth + 1];
    std::memset(bar, ' ', kBarWidth);
    bar[kBarWidth] = '\0';
    if (known) {
        const uint64_t percent = total ? std::min<uint64_t>(100, bytes * 100 / total) : 100;
        std::memset(bar, '#', static_cast<size_t>(percent * kBarWidth / 100));
        std::printf("\r[%s] %10s / %s %3u%%  %s\033[K", bar, human(static_cast<double>(bytes)).c_str(),
                    human(static_cast<double>(total)).c_str(), static_cast<unsigned>(percent), rate.c_str());
    } else {
        std::memset(bar + progress.draws % (kBarWidth - 2), '#', 3);
        if (figures) std::printf("\r[%s] %10s  %s\033[K", bar, human(static_cast<double>(bytes)).c_str(), rate.c_str());
        else std::printf("\r[%s]", bar);
    }
    progress.last = now;
    progress.drawn = true;
    ++progress.draws;
}

} // namespace

// The shell's progress indicator: a line on the terminal with a bar, the bytes so far, the
// percent of the size when the client library knows it, and the rate; erased when the copy
// ends.
extern "C" void qarv_util_rollbar_update(int finish) {
    if (!isatty(STDOUT_FILENO)) return;
    const auto now = std::chrono::steady_clock::now();
    if (finish) {
        // The outcome message follows; the line goes, as it goes when the copy is interrupted.
        if (progress.drawn) std::fputs("\r\033[K", stdout);
        progress = {};
    } else {
        if (progress.steps++ == 0) progress.start = now;
        if (progress.drawn && now - progress.last < std::chrono::milliseconds(100)) return;
        draw_progress(now);
    }
    std::fflush(stdout);
}

int main(int argc, char **argv) {
    fetra_cli::parsed p = fetra_cli::parse_command_line(argc, argv);
    // The parse holds its own copy; the process list no longer shows a password of a URL.
    for (int i = 1; i < argc; ++i) fetra_cli::hide_url_password(argv[i]);
    if (p.exit_code == 0) {
        std::fputs(p.message.c_str(), stdout);
        return 0;
    }
    if (p.exit_code > 0) {
        std::fputs(p.message.c_str(), stderr);
        return p.exit_code;
    }
    const invocation &inv = p.inv;
    const fetra_cli::protocol *chosen = fetra_cli::protocol_named(inv.protocol);
    if (!chosen) {
        std::fprintf(stderr, "fetra: this fetra has no %s transfer\n", inv.protocol.c_str());
        return 2;
    }

    if (const int code = missing_source(inv)) return code;

    terminal.save();
    copy_request req = fetra_cli::to_request(inv);
    compaction.compact_arg = inv.compact_arg.c_str();
    if (const int code = take_password(inv, req)) return code;

    // curl reads the bundle from its environment; the library passes the environment on.
    if (!inv.ca_file.empty()) setenv("CURL_CA_BUNDLE", inv.ca_file.c_str(), 1);
    // A checked upload is sent only as the user knows it; a checked download goes to a new file
    // of its own, put in place only when its bytes match.
    std::optional<fetra_cli::verified_landing> verified;
    std::string staged_path;
    if (inv.digest && inv.put && !fetra_cli::digest_matches(*inv.digest, inv.local_path)) {
        terminal.restore();
        return fetra_cli::exit_digest;
    }
    if (inv.digest && !inv.put) {
        std::string error;
        verified.emplace(inv.local_path, inv.remote_path);
        if (!verified->ready(&error)) {
            terminal.restore();
            std::fprintf(stderr, "fetra: no new file can be made beside the destination: %s\n", error.c_str());
            return fetra_cli::exit_local;
        }
        staged_path = verified->path();
        req.local_path = staged_path.c_str();
    }
    const copy_outcome outcome = run_copy(chosen->call_of(inv.put), req, inv.quiet);
    explicit_bzero(held_password.data(), held_password.size());
    terminal.restore();
    if (outcome.ran && outcome.result == 0)
        return !verified || verified->finish(*inv.digest) == 0 ? fetra_cli::exit_copied : fetra_cli::exit_digest;
    return report_failure(inv, outcome);
}
