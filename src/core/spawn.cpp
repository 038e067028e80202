#include "core/spawn.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "core/client_env.h"
#include "core/signal_state.h"
#include "core/unique_fd.h"

extern char **environ;

namespace fetra {

void flush_output() {
    std::fflush(stdout);
    std::fflush(stderr);
}

namespace {
int client_directory = -1;
} // namespace

scoped_client_directory::scoped_client_directory(int fd) : saved_(client_directory) { client_directory = fd; }
scoped_client_directory::~scoped_client_directory() { client_directory = saved_; }

namespace {

// posix_spawn attributes and file actions, released on every path.
struct spawn_setup {
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    bool attr_ok = false, actions_ok = false;

    ~spawn_setup() {
        if (attr_ok) posix_spawnattr_destroy(&attr);
        if (actions_ok) posix_spawn_file_actions_destroy(&actions);
    }

    int prepare(const spawn_plan &plan, const sigset_t &child_mask) {
        int rc = posix_spawnattr_init(&attr);
        if (rc) return rc;
        attr_ok = true;
        rc = posix_spawn_file_actions_init(&actions);
        if (rc) return rc;
        actions_ok = true;

        sigset_t all;
        sigfillset(&all);
        short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
        if (plan.tty_path) flags |= POSIX_SPAWN_SETSID;
        if ((rc = posix_spawnattr_setflags(&attr, flags)) || (rc = posix_spawnattr_setsigdefault(&attr, &all)) ||
            (rc = posix_spawnattr_setsigmask(&attr, &child_mask)))
            return rc;

        if (plan.tty_path) {
            // Opened after setsid and without O_NOCTTY, so it becomes the controlling terminal.
            if ((rc = posix_spawn_file_actions_addopen(&actions, 0, plan.tty_path, O_RDWR, 0)) ||
                (rc = posix_spawn_file_actions_adddup2(&actions, 0, 1)) ||
                (rc = posix_spawn_file_actions_adddup2(&actions, 0, 2)))
                return rc;
        }
        if (plan.stdin_fd >= 0 && (rc = posix_spawn_file_actions_adddup2(&actions, plan.stdin_fd, 0))) return rc;
        if (plan.stdout_fd >= 0 && (rc = posix_spawn_file_actions_adddup2(&actions, plan.stdout_fd, 1))) return rc;
        if (plan.stderr_fd >= 0 && (rc = posix_spawn_file_actions_adddup2(&actions, plan.stderr_fd, 2))) return rc;
        if (client_directory >= 0 && (rc = posix_spawn_file_actions_addfchdir_np(&actions, client_directory))) return rc;
        // The caller's open files, sockets and pipes are not the client's business: it keeps 0, 1
        // and 2 (what it was handed is on them by now) and nothing else.
        return posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    }
};

pid_t spawn_with_mask(const command &cmd, const spawn_plan &plan, const sigset_t &child_mask) {
    if (cmd.words.empty()) return -EINVAL;
    std::vector<char *> argv;
    argv.reserve(cmd.words.size() + 1);
    for (const std::string &w : cmd.words) argv.push_back(const_cast<char *>(w.c_str()));
    argv.push_back(nullptr);

    spawn_setup setup;
    int rc = setup.prepare(plan, child_mask);
    if (rc) return -rc;
    flush_output();
    pid_t pid = -1;
    std::vector<char *> env;
    rc = posix_spawnp(&pid, argv[0], &setup.actions, &setup.attr, argv.data(), client_environment(env));
    return rc ? -rc : pid;
}

bool is_exec_failure(int err) {
    // Not an exhausted process table or memory: the program itself could not be executed.
    return err != EAGAIN && err != ENOMEM && err != EINVAL;
}

} // namespace

pid_t spawn_child(const command &cmd, const spawn_plan &plan) {
    sigset_t current;
    pthread_sigmask(SIG_SETMASK, nullptr, &current);
    return spawn_with_mask(cmd, plan, current);
}

namespace {

// Copies what the client writes on errors_fd to our standard error until it closes it, a line
// at a time (a secret never straddles two writes of ours), with the secrets masked.
void relay_masked(int errors_fd, const std::vector<std::string> &secrets) {
    std::string pending;
    auto pass_on = [&](std::size_t n) {
        std::string text = pending.substr(0, n);
        pending.erase(0, n);
        for (const std::string &s : secrets) text = mask_secret(std::move(text), s.c_str());
        write_all(2, text.data(), text.size());
    };
    char buf[4096];
    for (;;) {
        ssize_t n = read(errors_fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buf, static_cast<std::size_t>(n));
        std::size_t eol = pending.rfind('\n');
        if (eol != std::string::npos) pass_on(eol + 1);
        // A line without end that grows past any header is passed on as it stands.
        else if (pending.size() > 65536) pass_on(pending.size());
    }
    if (!pending.empty()) pass_on(pending.size());
}

run_outcome wait_for(pid_t pid) {
    run_outcome out;
    int status = 0;
    pid_t w;
    do {
        w = waitpid(pid, &status, 0);
    } while (w < 0 && errno == EINTR);
    if (w < 0) {
        out.how = run_outcome::wait_failed;
        out.value = errno;
    } else if (WIFSIGNALED(status)) {
        out.how = run_outcome::signaled;
        out.value = WTERMSIG(status);
    } else {
        out.how = run_outcome::exited;
        out.value = WEXITSTATUS(status);
    }
    return out;
}

volatile sig_atomic_t interrupt_seen = 0;

void note_interrupt(int) { interrupt_seen = 1; }

// errors: the pipe that the client's standard error is on (plan names its writing end), or null.
struct error_pipe {
    unique_fd reading, writing;
};

run_outcome run(const command &cmd, const spawn_plan &plan, error_pipe *errors,
                const std::vector<std::string> &secrets) {
    // As the platform's shell-command call does, for the length of the run only; but an
    // interrupt is noted, not lost: sftp in batch mode takes it for "go on" and exits 0 with
    // half a file, which must not pass for a finished copy.
    interrupt_seen = 0;
    scoped_disposition on_int(SIGINT, note_interrupt, SA_RESTART), no_quit(SIGQUIT, SIG_IGN);
    scoped_waitable_children waitable;
    scoped_block chld(SIGCHLD);

    run_outcome out;
    pid_t pid = spawn_with_mask(cmd, plan, chld.previous());
    if (pid < 0) {
        out.how = is_exec_failure(-pid) ? run_outcome::exec_failed : run_outcome::not_started;
        out.value = -pid;
        return out;
    }
    if (errors) {
        // Only the client holds the writing end now: the relay ends when the client does.
        errors->writing.reset();
        try {
            relay_masked(errors->reading.get(), secrets);
        } catch (...) {
            // Out of memory midway: the client loses its standard error and is still waited
            // for, so that none is left behind.
            errors->reading.reset();
            wait_for(pid);
            throw;
        }
    }
    out = wait_for(pid);
    out.interrupted = interrupt_seen != 0;
    return out;
}

} // namespace

run_outcome run_command(const command &cmd, const spawn_plan &plan) { return run(cmd, plan, nullptr, {}); }

run_outcome run_command_masking_errors(const command &cmd, const std::vector<std::string> &secrets,
                                       const spawn_plan &plan) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return {run_outcome::not_started, errno};
    error_pipe errors{unique_fd(ends[0]), unique_fd(ends[1])};
    spawn_plan with_pipe = plan;
    with_pipe.stderr_fd = errors.writing.get();
    return run(cmd, with_pipe, &errors, secrets);
}

unique_fd pipe_holding(const std::string &text) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return unique_fd();
    unique_fd reading(ends[0]), writing(ends[1]);
    int capacity = fcntl(writing.get(), F_GETPIPE_SZ);
    if (capacity < 0) return unique_fd();
    if (text.size() > static_cast<std::size_t>(capacity) &&
        fcntl(writing.get(), F_SETPIPE_SZ, static_cast<int>(text.size())) < 0)
        return unique_fd();
    // Non-blocking: a pipe that somehow could not take it all fails the run instead of hanging it.
    if (fcntl(writing.get(), F_SETFL, O_NONBLOCK) < 0) return unique_fd();
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(writing.get(), text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return unique_fd();
        done += static_cast<std::size_t>(n);
    }
    return reading;
}

int interrupted_status(const run_outcome &o) {
    const int status = shell_status(o);
    return status != 0 ? status : SIGINT;
}

void report_interrupted() { std::fputs("Error: Copy interrupted.\n", stdout); }

int shell_status(const run_outcome &o) {
    switch (o.how) {
    case run_outcome::exited: return o.value << 8;
    case run_outcome::signaled: return o.value;
    case run_outcome::exec_failed: return 127 << 8;
    case run_outcome::not_started:
    case run_outcome::wait_failed: break;
    }
    return -1;
}

} // namespace fetra
