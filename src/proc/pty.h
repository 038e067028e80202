// Starting a client on a pseudo-terminal of its own, and ending it.
// invoke_with_term and qarv_nuke_child are exported (fetra.h).
#pragma once

#include <cstddef>
#include <sys/types.h>
#include <termios.h>

#include "core/command.h"
#include "fetra.h"

namespace fetra {

// ICANON, ECHO and IEXTEN: with these cleared, what is written into the master reaches the
// client byte by byte and is not echoed back.
inline constexpr tcflag_t kQuietLocalModes = ICANON | ECHO | IEXTEN;

// Opens a new master (close-on-exec, never our controlling terminal) and copies the slave's
// path into slave_path. -1 after "Error: can't open  master pty" or
// "Error: can't configure master pty" (a path that does not fit is a configuration failure).
int open_master_pty(char *slave_path, std::size_t size);

// Opens the slave for reading and writing, close-on-exec. Without O_NOCTTY in extra_flags, a
// session leader with no controlling terminal gets this one. -1 after
// "Error: can't open %s errno %d".
int open_slave_pty(const char *slave_path, int extra_flags = 0);

// Starts cmd on a new pseudo-terminal: a handle to free(), or null when nothing could start.
term_handle *start_on_pty(const command &cmd);

// Clears kQuietLocalModes on the terminal of fd; a failure leaves it as it was.
void quiet_terminal(int fd);

// The user's terminal on fd quiet for the scope (a descriptor that is no terminal is left
// alone); its modes are restored at once (TCSANOW) on every path out.
class scoped_quiet_terminal {
  public:
    explicit scoped_quiet_terminal(int fd) : fd_(fd), saved_ok_(tcgetattr(fd, &saved_) == 0) {
        if (saved_ok_) quiet_terminal(fd);
    }
    ~scoped_quiet_terminal() {
        if (saved_ok_) tcsetattr(fd_, TCSANOW, &saved_);
    }
    scoped_quiet_terminal(const scoped_quiet_terminal &) = delete;
    scoped_quiet_terminal &operator=(const scoped_quiet_terminal &) = delete;

  private:
    int fd_;
    struct termios saved_ = {};
    bool saved_ok_;
};

// Reaps a client whose master has just been closed: at once when the hang-up ended it, else
// after SIGINT and then SIGKILL, each given up to a second. 0 reaped; -1 after
// "couldn't reap child", or at once for a pid of 0 or below.
int end_client(pid_t pid);
} // namespace fetra
