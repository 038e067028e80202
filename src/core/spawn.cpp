#include "core/spawn.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <vector>

#include "core/signal_state.h"

extern char **environ;

namespace fetra {

void flush_output() {
    std::fflush(stdout);
    std::fflush(stderr);
}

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
        return 0;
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
    rc = posix_spawnp(&pid, argv[0], &setup.actions, &setup.attr, argv.data(), environ);
    return rc ? -rc : pid;
}

bool is_exec_failure(int err) {
    // Not an exhausted process table or memory: the program itself could not be executed.
    return err != EAGAIN && err != ENOMEM && err != EINVAL;
}

} // namespace

pid_t spawn_child(const command &cmd, const spawn_plan &plan) {
    sigset_t current;
    sigprocmask(SIG_SETMASK, nullptr, &current);
    return spawn_with_mask(cmd, plan, current);
}

run_outcome run_command(const command &cmd, const spawn_plan &plan) {
    // As the platform's shell-command call does, for the length of the run only.
    scoped_disposition no_int(SIGINT, SIG_IGN), no_quit(SIGQUIT, SIG_IGN);
    scoped_waitable_children waitable;
    scoped_block chld(SIGCHLD);

    run_outcome out;
    pid_t pid = spawn_with_mask(cmd, plan, chld.previous());
    if (pid < 0) {
        out.how = is_exec_failure(-pid) ? run_outcome::exec_failed : run_outcome::not_started;
        out.value = -pid;
        return out;
    }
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
