// Running the sftp client with a short batch of commands on its standard input.
#pragma once

#include <string>

#include "core/command.h"
#include "core/refusal.h"

namespace fetra {

// path as one argument of sftp's batch language that reaches the transfer literally: in
// double quotes, with \ and " escaped by a backslash. Inside quotes sftp escapes the glob
// characters itself, so *, ? and [ name themselves, as do blanks, ' and #.
std::string sftp_batch_quote(const std::string &path);

// A line break in either path, which cannot be written into a batch line.
found line_break_in_paths(const std::string &local_path, const std::string &remote_path);

// The batch texts fed to the client, line by line (first_line may be null).
std::string sftp_put_batch(const char *first_line, const std::string &local_path, const std::string &remote_path);
std::string sftp_get_batch(const char *first_line, const std::string &local_path, const std::string &remote_path,
                           bool recursive);

// Starts cmd with batch on a pipe as its standard input and waits for it; traced, its
// argument vector once the batch is on the pipe, and its end. 0, COPY_ERR_FORK when no process
// could be created, COPY_ERR_FAILED when the client could not be started, failed, was killed
// or could not be waited for. *interrupted: whether the user's interrupt came meanwhile.
int run_batch(const command &cmd, const std::string &batch, bool traced, bool *interrupted);

} // namespace fetra
