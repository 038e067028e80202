// The one way the library starts a program: directly, with its words as the
// argument vector, never through a shell.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "core/command.h"
#include "core/unique_fd.h"

namespace fetra {

struct spawn_plan {
    int stdin_fd = -1;              // when set, becomes the child's descriptor 0
    int stdout_fd = -1;             // when set, becomes the child's descriptor 1
    int stderr_fd = -1;             // when set, becomes the child's descriptor 2
    const char *tty_path = nullptr; // when set: new session, the terminal on 0, 1 and 2 (and controlling)
};

// While one lives, every client starts in the directory open on fd (a download's private
// directory), reached through the descriptor and not by a name that another could redirect.
class scoped_client_directory {
  public:
    explicit scoped_client_directory(int fd);
    ~scoped_client_directory();
    scoped_client_directory(const scoped_client_directory &) = delete;
    scoped_client_directory &operator=(const scoped_client_directory &) = delete;

  private:
    int saved_;
};

// How a run ended, before it is turned into any transfer's result.
struct run_outcome {
    enum kind { not_started, exec_failed, exited, signaled, wait_failed } how = not_started;
    int value = 0;  // exit code, signal number, or the errno of a failed start or wait
    bool interrupted = false;  // a SIGINT reached the caller while the client ran
};

// Starts cmd (the first word a path or a name looked up in PATH) with default signal
// dispositions and the caller's current signal mask. Does not wait.
// Returns the child's pid, or -errno when no child runs (an exec failure included).
pid_t spawn_child(const command &cmd, const spawn_plan &plan = {});

// Runs cmd to its end. Meanwhile the caller ignores SIGQUIT and blocks SIGCHLD, as the
// platform's shell-command call does, and a SIGINT only marks the outcome interrupted; all
// three are restored on every path.
run_outcome run_command(const command &cmd, const spawn_plan &plan = {});

// run_command with the client's standard error relayed to ours line by line, every
// occurrence of each of secrets in it replaced by kPasswordMask: for a client whose own
// diagnostics show a credential.
run_outcome run_command_masking_errors(const command &cmd, const std::vector<std::string> &secrets,
                                       const spawn_plan &plan = {});

// The reading end of a new pipe (close-on-exec) that holds all of text and then its end: a
// child's standard input written whole before the child starts. Empty when the pipe could not
// be made or could not take it all.
unique_fd pipe_holding(const std::string &text);

// The platform shell-command form: 0; exit code * 256; the signal number;
// 127 * 256 when the program could not be executed; -1 when no process started or the wait
// for it failed.
int shell_status(const run_outcome &o);

// The status of an interrupted run: its own when it failed, else that of a client ended by the
// interrupt (some clients take SIGINT for a request to go on and then exit 0).
int interrupted_status(const run_outcome &o);

// "Error: Copy interrupted.\n", after the client's output.
void report_interrupted();

// Flush what the library has written so that a child's output follows it in order.
void flush_output();

} // namespace fetra
