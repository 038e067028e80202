#include "proc/pty.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "core/command.h"
#include "core/one_call.h"
#include "core/refusal.h"
#include "core/spawn.h"
#include "core/unique_fd.h"

namespace fetra {

int open_master_pty(char *slave_path, std::size_t size) {
    // O_NOCTTY: a host shell that has no controlling terminal must not acquire ours.
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0) {
        std::fputs("Error: can't open  master pty\n", stdout);
        return -1;
    }
    char name[100];
    if (grantpt(master) != 0 || unlockpt(master) != 0 || ptsname_r(master, name, sizeof name) != 0 ||
        std::strlen(name) >= size) {
        close(master);
        std::fputs("Error: can't configure master pty\n", stdout);
        return -1;
    }
    std::memcpy(slave_path, name, std::strlen(name) + 1);
    return master;
}

int open_slave_pty(const char *slave_path, int extra_flags) {
    int fd = open(slave_path, O_RDWR | O_CLOEXEC | extra_flags);
    if (fd < 0) std::printf("Error: can't open %s errno %d\n", slave_path, errno);
    return fd;
}

void quiet_terminal(int fd) {
    struct termios modes;
    if (tcgetattr(fd, &modes) != 0) return;
    modes.c_lflag &= ~kQuietLocalModes;
    tcsetattr(fd, TCSANOW, &modes);
}

namespace {

// Sleeps the whole second even when a signal handler runs meanwhile.
void sleep_one_second() {
    struct timespec left = {1, 0};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

bool reaped(pid_t pid) {
    int status;
    return waitpid(pid, &status, WNOHANG) == pid;
}

// Up to ms milliseconds for pid to be reaped, asking at once and then every 10 ms. A pid that is
// no child of ours (any more) is gone too: there is nothing left to end, and nothing to signal.
bool reaped_within(pid_t pid, int ms) {
    for (int waited = 0;; waited += 10) {
        int status;
        pid_t w = waitpid(pid, &status, WNOHANG);
        if (w == pid || (w < 0 && errno == ECHILD)) return true;
        if (waited >= ms) return false;
        struct timespec step = {0, 10 * 1000 * 1000};
        nanosleep(&step, nullptr);
    }
}

// The one way a client that would not end is ended: SIGINT, then SIGKILL, each followed by
// settled(pid), which says whether it is reaped. Its callers differ only in how long they wait.
template <class Settled> int interrupt_then_kill(pid_t pid, Settled settled) {
    for (int sig : {SIGINT, SIGKILL}) {
        kill(pid, sig);
        if (settled(pid)) return 0;
    }
    std::fputs("couldn't reap child\n", stdout);
    return -1;
}

// The exit status of a client whose program could not be executed.
constexpr int kCannotStart = 127;

// Only async-signal-safe calls after the fork; the path was prepared before it.
pid_t failed_client(const char *slave) {
    flush_output();
    pid_t pid = fork();
    if (pid == 0) {
        setsid();
        open(slave, O_RDWR);
        _exit(kCannotStart);
    }
    return pid;
}

} // namespace

term_handle *start_on_pty(const command &cmd) {
    if (cmd.words.empty()) return nullptr;

    // Allocated before anything starts, so that no started client is ever left without its record;
    // freed on every path that hands nothing over.
    std::unique_ptr<term_handle, void (*)(void *)> handle(
        static_cast<term_handle *>(std::malloc(sizeof(term_handle))), std::free);
    if (!handle) return nullptr;

    char slave[100];
    unique_fd master(open_master_pty(slave, sizeof slave));
    if (!master) return nullptr;
    // The modes belong to the pair: set through the master before the client starts, the client
    // finds them from its first instruction and no later change of its own is overwritten.
    quiet_terminal(master.get());

    // The client opens the slave as its controlling terminal inside the spawn, where a failure
    // could not be told from a failed exec; this probe (never our controlling terminal) names it.
    unique_fd probe(open_slave_pty(slave, O_NOCTTY));
    if (!probe) return nullptr;
    probe.reset();

    spawn_plan plan;
    plan.tty_path = slave;
    // The spawn returns once the client runs on the slave or is known not to run at all (no
    // process, or a program that cannot be executed): a failed start is never handed to the
    // dialogue, which therefore always sees the slave closed when the client ends.
    pid_t pid = spawn_child(cmd, plan);
    if (pid == -EAGAIN || pid == -ENOMEM) return nullptr;
    // A program that cannot be executed is a client that ended at once with a failure: the
    // receiver sees its exit status, as it would for any client. A child stands in for it,
    // holding the slave for the moment it lives so that the master reports the end.
    if (pid < 0) pid = failed_client(slave);
    if (pid < 0) return nullptr;
    handle->master_fd = master.release();
    handle->child_pid = pid;
    return handle.release();
}

int end_client(pid_t pid) {
    if (pid <= 0) return -1;
    // The hang-up of the closed master ends most clients at once; only one that outlives it is
    // interrupted, then killed, as qarv_nuke_child does.
    if (reaped_within(pid, 250)) return 0;
    return interrupt_then_kill(pid, [](pid_t p) { return reaped_within(p, 1000); });
}

} // namespace fetra

extern "C" {

FETRA_API term_handle *invoke_with_term(char *const argv[]) {
    try {
        const fetra::call_slot slot;
        if (!slot.held()) {
            fetra::report(fetra::refusal{fetra::refusal::overlapping_call});
            return nullptr;
        }
        if (!argv || !argv[0]) return nullptr;
        return fetra::start_on_pty(fetra::command_of(argv));
    } catch (...) {
        return nullptr;
    }
}

FETRA_API int qarv_nuke_child(int pid) {
    // 0 and below name process groups, never one child.
    if (pid <= 0) return -1;
    int status;
    pid_t w = waitpid(pid, &status, WNOHANG);
    if (w == pid) return 0;
    // Not a child of ours (or already reaped): the id may be anyone's by now, so signal nothing.
    if (w < 0 && errno == ECHILD) return -1;

    // Each signal is given its whole second, as the callers of this function have always had.
    return fetra::interrupt_then_kill(pid, [](pid_t p) {
        fetra::sleep_one_second();
        return fetra::reaped(p);
    });
}

} // extern "C"
