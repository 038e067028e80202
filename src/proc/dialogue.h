// The password dialogue with a client started on a pseudo-terminal.
// invoke_with_term_and_feed_password and scp_send_password_and_wait are exported (fetra.h).
#pragma once

#include "core/command.h"

namespace fetra {
// The dialogue's SIGINT handler: stores 1 into scp_abort. Installed without SA_RESTART, so
// that a pending wait returns as interrupted; it stays installed after the dialogue.
void scp_sigint_handler(int signo);

// Starts cmd on a pseudo-terminal of its own and holds the password dialogue with it: -1, -2
// or the client's exit status, as invoke_with_term_and_feed_password. What it cannot allocate
// throws, for the caller's boundary to report.
int run_with_password(const command &cmd, const char *password);

// "/tmp/scp.<pid>.log": the dialogue's log of everything the client wrote.
void dialogue_log_path(char *buf, int size);
} // namespace fetra
