#include "proc/dialogue.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string_view>
#include <new>
#include <poll.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "core/boundary.h"
#include "core/command.h"
#include "core/one_call.h"
#include "core/refusal.h"
#include "core/private_file.h"
#include "core/signal_state.h"
#include "core/spawn.h"
#include "core/unique_fd.h"
#include "fetra.h"
#include "proc/pty.h"

namespace fetra {

void scp_sigint_handler(int) { scp_abort = 1; }

void dialogue_log_path(char *buf, int size) {
    std::snprintf(buf, static_cast<std::size_t>(size), "/tmp/scp.%d.log", static_cast<int>(getpid()));
}

namespace {

constexpr std::size_t kChunk = 4096;
constexpr time_t kWaitSeconds = 30;
constexpr int kReadOn = INT_MIN;  // not a result: the dialogue goes on
constexpr char kMarker[] = "--->";
constexpr std::size_t kMarkerSize = sizeof kMarker - 1;

// A password prompt is the chunk's last line, waiting for input: it names the password and ends
// in ':' ("user@host's password: ", "(user@host) Password: ", PAM's "Password: "). A banner
// such as "Password use is logged.", a host question that names a host such as mypasswordhost,
// and a progress line that names passwords.txt are not prompts: typing the password at them
// would send it where nobody asked for it.
bool is_password_prompt(const char *text, std::size_t n) {
    const char *line = static_cast<const char *>(memrchr(text, '\n', n));
    line = line ? line + 1 : text;
    std::size_t len = n - static_cast<std::size_t>(line - text);
    while (len > 0 && std::isspace(static_cast<unsigned char>(line[len - 1]))) --len;
    return len > 0 && line[len - 1] == ':' && memmem(line, len, "assword", 7) != nullptr;
}

// Created afresh for each dialogue, never through whatever stood at its name, and removed at
// its end. When it cannot be made the dialogue goes on without it. Chunks are read straight
// into the log's pending buffer and written out many at a time, so that logging adds next to
// nothing to the relay; the log is read only after it has been closed.
class dialogue_log {
  public:
    dialogue_log() {
        if (file_) pending_.reset(new (std::nothrow) char[kPendingSize]);
    }
    dialogue_log(const dialogue_log &) = delete;
    dialogue_log &operator=(const dialogue_log &) = delete;

    // Where the next chunk is to be read: room for kChunk bytes and a terminator.
    char *next_chunk() {
        if (!pending_) return single_ + kMarkerSize;
        if (used_ + kMarkerSize + kChunk + 1 > kPendingSize) flush();
        return pending_.get() + used_ + kMarkerSize;
    }
    // The chunk just read, up to its first NUL, joins the log behind its marker.
    void keep(std::size_t len) {
        if (!file_) return;
        if (!pending_) {
            std::memcpy(single_, kMarker, kMarkerSize);
            file_.write(single_, kMarkerSize + len);
            return;
        }
        std::memcpy(pending_.get() + used_, kMarker, kMarkerSize);
        used_ += kMarkerSize + len;
    }
    void show() {
        flush();
        file_.close();
        if (!file_.made()) return;
        try {
            command cat;
            cat.add("cat").add(file_.path());
            run_command(cat);
        } catch (...) {
            // Without memory for the words the log stays unshown; the result is the same.
        }
    }
    void remove() {
        flush();
        file_.remove();
    }

  private:
    void flush() {
        if (pending_) file_.write(pending_.get(), used_);
        used_ = 0;
    }

    struct name {
        name() { dialogue_log_path(text, sizeof text); }
        char text[50];
    };

    static constexpr std::size_t kPendingSize = 64 * (kMarkerSize + kChunk);
    name name_;
    private_file file_{name_.text};
    std::unique_ptr<char[]> pending_;  // without it (or without a log), one chunk at a time
    std::size_t used_ = 0;
    char single_[kMarkerSize + kChunk + 1];
};

int aborted() {
    std::fputs("\nError: aborted by user\n", stdout);
    return -2;
}

int fail(const char *message, int result) {
    std::fputs(message, stdout);
    return result;
}

class dialogue {
  public:
    dialogue(const char *password, const term_handle &h, dialogue_log &log)
        : password_(password), master_(h.master_fd), child_(h.child_pid), log_(log) {}

    int run() {
        // Non-blocking, so that a chunk already there is read without a wait before it.
        fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
        for (;;) {
            // Tested before every read, not only after an interrupted wait: an interrupt that
            // lands while a busy client's output is being relayed is not lost.
            if (scp_abort) return aborted();
            char *chunk = log_.next_chunk();
            ssize_t n = read(master_, chunk, kChunk);
            if (n > 0) {
                chunk[n] = '\0';
                std::size_t len = std::strlen(chunk);
                log_.keep(len);
                int result = act_on(chunk, len);
                if (result != kReadOn) return result;
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n == 0 || errno != EAGAIN) return client_ended();
            if (int err = wait_for_output()) {
                std::printf("select return -1 %d\n", err);
                return -2;
            }
        }
    }

  private:
    int act_on(const char *text, std::size_t len) {
        const bool prompt = is_password_prompt(text, len);
        if (!sent_ && prompt) {
            write_all(master_, password_, std::strlen(password_));
            write_all(master_, "\n", 1);
            sent_ = true;
            return kReadOn;
        }
        if (!sent_) remember(text, len);
        if (!sent_ && std::strstr(text, "re you sure")) {
            // The user never sees the question, so the line says what was trusted.
            show_accepted_key();
            write_all(master_, "yes\n", 4);
            return kReadOn;
        }
        // A server that allows one try hangs up instead of asking again. Only the login's own
        // refusal counts ("Permission denied (password)."): a remote file's "Permission denied"
        // after the login is the copy's failure, not the password's.
        if (sent_ && (prompt || std::strstr(text, "Permission denied (") || std::strstr(text, "Too many authentication failures")))
            return fail("\nError: wrong password\n", -2);
        if (std::strstr(text, "timed out")) return fail("\nError: connection timed out\n", -1);
        if (std::strstr(text, "o route to")) return fail("\nError: no route to host\n", -1);
        if (std::strstr(text, "onnection refused")) return fail("\nError: connection refused\n", -1);
        if (sent_ && std::strstr(text, "o such file")) return fail("\nError: no such file\n", -1);
        // Straight to the descriptor once anything buffered is out: the same bytes in the same
        // order as through stdio, without copying each chunk into its buffer first.
        std::fflush(stdout);
        if (sent_) write_all(fileno(stdout), text, len);
        return kReadOn;
    }

    // Up to kWaitSeconds for output; 0 also when interrupted, else the error. SIGINT is held
    // from the last test of scp_abort until the wait has begun, so none slips in between.
    int wait_for_output() {
        sigset_t sigint, caller;
        sigemptyset(&sigint);
        sigaddset(&sigint, SIGINT);
        pthread_sigmask(SIG_BLOCK, &sigint, &caller);
        int err = 0;
        if (!scp_abort) {
            struct pollfd pfd = {master_, POLLIN, 0};
            struct timespec round = {kWaitSeconds, 0};
            if (ppoll(&pfd, 1, &round, &caller) < 0 && errno != EINTR) err = errno;
        }
        pthread_sigmask(SIG_SETMASK, &caller, nullptr);
        return err;
    }

    // The slave has been closed: the client has ended or is about to.
    int client_ended() {
        int status = 0;
        pid_t w;
        do {
            // The user may still abort a client that lingers after closing its terminal.
            if (scp_abort) return aborted();
            w = waitpid(child_, &status, 0);
        } while (w < 0 && errno == EINTR);
        // Whatever the wait says, nothing of the client is left to end.
        reaped_ = true;
        // A client that cannot be waited for has not been seen to succeed.
        if (w < 0) return -1;
        if (WIFSIGNALED(status)) return fail("\nError: scp was killed\n", -1);
        int code = WEXITSTATUS(status);
        if (code != 0) log_.show();
        return code;
    }

    // What the client wrote before the password, the question's own lines among it: the last
    // kSeenSize bytes.
    void remember(const char *text, std::size_t len) {
        if (len >= kSeenSize) {
            text += len - kSeenSize;
            len = kSeenSize;
        }
        if (seen_len_ + len > kSeenSize) {
            const std::size_t drop = seen_len_ + len - kSeenSize;
            std::memmove(seen_, seen_ + drop, seen_len_ - drop);
            seen_len_ -= drop;
        }
        std::memcpy(seen_ + seen_len_, text, len);
        seen_len_ += len;
    }

    // "Accepted the host key of HOST: FINGERPRINT", both as the question names them ("host 'X'"
    // and "fingerprint is Y"); what the question lacks stays empty.
    void show_accepted_key() {
        const std::string_view seen(seen_, seen_len_);
        std::string_view host, fingerprint;
        if (std::size_t at = seen.rfind("host '"); at != std::string_view::npos) {
            const std::size_t start = at + 6, end = seen.find('\'', start);
            if (end != std::string_view::npos) host = seen.substr(start, end - start);
        }
        if (std::size_t at = seen.rfind("fingerprint is "); at != std::string_view::npos) {
            const std::size_t start = at + 15, end = seen.find_first_of("\r\n", start);
            fingerprint = seen.substr(start, end == std::string_view::npos ? end : end - start);
        }
        std::printf("Accepted the host key of %.*s: %.*s\n", static_cast<int>(host.size()), host.data(),
                    static_cast<int>(fingerprint.size()), fingerprint.data());
        seen_len_ = 0;
    }

    static constexpr std::size_t kSeenSize = 4096;
    char seen_[kSeenSize];
    std::size_t seen_len_ = 0;
    const char *password_;
    int master_;
    pid_t child_;
    dialogue_log &log_;
    bool sent_ = false;
    bool reaped_ = false;

  public:
    bool reaped() const { return reaped_; }
};

// The client of one dialogue, released on every path out of it, a throw included: the master
// is closed and the child, unless the dialogue has waited for it, is ended.
class client_end {
  public:
    explicit client_end(term_handle &h) : h_(h) {}
    ~client_end() {
        release(false);
    }
    client_end(const client_end &) = delete;
    client_end &operator=(const client_end &) = delete;

    void release(bool refused_or_aborted) {
        if (h_.master_fd >= 0) close(h_.master_fd);
        h_.master_fd = -1;
        if (reaped_) return;
        reaped_ = true;
        // A refused password or an abort ends the client as the shell has always seen it
        // ended; any other end gives the hang-up a moment first.
        if (refused_or_aborted) qarv_nuke_child(h_.child_pid);
        else end_client(h_.child_pid);
    }
    void mark_reaped() { reaped_ = true; }

  private:
    term_handle &h_;
    bool reaped_ = false;
};

int hold_dialogue(const char *password, term_handle *handle) {
    if (!handle) return -1;
    // Ids of 0 and below are no child: waiting for them would reap any child of the caller.
    if (handle->child_pid <= 0) {
        if (handle->master_fd >= 0) close(handle->master_fd);
        handle->master_fd = -1;
        return -1;
    }
    scoped_waitable_children waitable;
    client_end end(*handle);
    if (handle->master_fd < 0) return -1;

    scp_abort = 0;
    struct sigaction sa = {};
    sa.sa_handler = scp_sigint_handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: an interrupt ends the pending wait
    sigaction(SIGINT, &sa, nullptr);

    dialogue_log log;
    dialogue talk(or_empty(password), *handle, log);
    const int result = talk.run();
    if (talk.reaped()) end.mark_reaped();
    end.release(result == -2);
    log.remove();
    return result;
}

} // namespace

int run_with_password(const command &cmd, const char *password) {
    // The user's typing is neither echoed nor line-edited meanwhile; ISIG stays, so the
    // interrupt key still reaches this process. Descriptor 0 is never read.
    scoped_quiet_terminal quiet(0);
    // Also while the client starts: one that ends at once must still be there to wait for.
    scoped_waitable_children waitable;
    std::unique_ptr<term_handle, void (*)(void *)> handle(start_on_pty(cmd), std::free);
    if (!handle) return -1;
    return hold_dialogue(password, handle.get());
}

} // namespace fetra

extern "C" {

FETRA_API int scp_send_password_and_wait(const char *password, term_handle *handle) {
    return fetra::guarded(nullptr, [&] {
        const fetra::call_slot slot;
        if (!slot.held()) {
            // The receiver still owns the client: it is ended, not left to run unattended.
            if (handle) {
                if (handle->master_fd >= 0) close(handle->master_fd);
                fetra::end_client(handle->child_pid);
            }
            return fetra::refuse(fetra::refusal{fetra::refusal::overlapping_call}, COPY_ERR_FAILED);
        }
        return fetra::hold_dialogue(password, handle);
    });
}

FETRA_API int invoke_with_term_and_feed_password(char *const argv[], const char *password) {
    return fetra::guarded(nullptr, [&] {
        const fetra::call_slot slot;
        if (!slot.held()) return fetra::refuse(fetra::refusal{fetra::refusal::overlapping_call}, COPY_ERR_FAILED);
        if (!argv || !argv[0]) return -1;
        return fetra::run_with_password(fetra::command_of(argv), password);
    });
}

} // extern "C"
