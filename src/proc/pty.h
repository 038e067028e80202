// Starting a client on a pseudo-terminal of its own, and ending it.
// invoke_with_term and qarv_nuke_child are exported (fetra.h).
#pragma once

#include <cstddef>
#include <termios.h>

#include "fetra.h"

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

namespace fetra {
// Clears kQuietLocalModes on the terminal of fd; a failure leaves it as it was.
void quiet_terminal(int fd);
} // namespace fetra
