#include "proc/batch.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "core/command.h"
#include "core/spawn.h"
#include "fetra.h"
#include "core/unique_fd.h"

namespace fetra {

std::string sftp_batch_quote(const std::string &path) {
    std::string out = "\"";
    for (char c : path) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

found line_break_in_paths(const std::string &local_path, const std::string &remote_path) {
    if (found r = line_break_in(local_path)) return r;
    return line_break_in(remote_path);
}

namespace {

std::string first_and(const char *first_line, const std::string &transfer_line) {
    std::string batch;
    if (first_line) batch.append(first_line).append(" \n");
    return batch.append(transfer_line).append("exit \n");
}

// The exit trace and result of a client process that ended as given; a run that fails in its
// own preparation ends as a client process with status 1 would.
int client_result(bool debug, int normally, int status) {
    if (debug) std::printf("Process exited normally:%d  Exit status:%d\n", normally, status);
    return normally && status == 0 ? 0 : COPY_ERR_FAILED;
}

int outcome_result(const run_outcome &out, bool debug) {
    switch (out.how) {
    case run_outcome::not_started: return COPY_ERR_FORK;
    // A client whose end is unknown has not been seen to finish the copy.
    case run_outcome::wait_failed: return COPY_ERR_FAILED;
    case run_outcome::exec_failed: return client_result(debug, 1, 1);
    case run_outcome::exited: return client_result(debug, 1, out.value);
    case run_outcome::signaled: break;
    }
    return client_result(debug, 0, 0);
}

} // namespace

std::string sftp_put_batch(const char *first_line, const std::string &local_path, const std::string &remote_path) {
    return first_and(first_line, "put  " + sftp_batch_quote(local_path) + "  " + sftp_batch_quote(remote_path) + " \n");
}

std::string sftp_get_batch(const char *first_line, const std::string &local_path, const std::string &remote_path,
                           bool recursive) {
    return first_and(first_line, std::string("get ") + (recursive ? "-r" : "") + "  " + sftp_batch_quote(remote_path) +
                                     "  " + sftp_batch_quote(local_path) + " \n");
}

int run_batch(const command &cmd, const std::string &batch, bool traced, bool *interrupted) {
    *interrupted = false;
    // Written whole before the client starts, and followed by the end of its input.
    unique_fd reading = pipe_holding(batch);
    if (!reading || cmd.words.empty()) return client_result(traced, 1, 1);
    if (traced)
        for (std::size_t i = 0; i < cmd.words.size(); ++i)
            std::printf("argv[%d]='%s'\n", static_cast<int>(i), cmd.words[i].c_str());

    spawn_plan plan;
    plan.stdin_fd = reading.get();
    // The caller ignores SIGQUIT and notes SIGINT while it waits; the client, in the caller's
    // process group with default dispositions, still gets the user's interrupt.
    const run_outcome out = run_command(cmd, plan);
    *interrupted = out.interrupted;
    return outcome_result(out, traced);
}

} // namespace fetra
