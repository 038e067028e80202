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
#include <new>
#include <poll.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "core/boundary.h"
#include "core/command.h"
#include "core/spawn.h"
#include "fetra.h"
#include "proc/pty.h"

void scp_sigint_handler(int) { scp_abort = 1; }

namespace fetra {

void dialogue_log_path(char *buf, int size) {
    std::snprintf(buf, static_cast<std::size_t>(size), "/tmp/scp.%d.log", static_cast<int>(getpid()));
}

namespace {

constexpr std::size_t kChunk = 4096;
constexpr time_t kWaitSeconds = 30;
constexpr int kReadOn = INT_MIN;  // not a result: the dialogue goes on
constexpr char kMarker[] = "--->";
constexpr std::size_t kMarkerSize = sizeof kMarker - 1;

void write_all(int fd, const char *p, std::size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EAGAIN) {
            // The master is non-blocking for reading; a write waits as a blocking one would.
            struct pollfd pfd = {fd, POLLOUT, 0};
            poll(&pfd, 1, -1);
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
}

// A repeated prompt ends its chunk ("user@host's password: ", "(user@host) Password: "); a
// relayed line that merely names a file such as passwords.txt is not a refusal.
bool ends_in_prompt(const char *text, std::size_t n) {
    while (n > 0 && std::isspace(static_cast<unsigned char>(text[n - 1]))) --n;
    constexpr char tail[] = "assword:";
    constexpr std::size_t t = sizeof tail - 1;
    return n >= t && std::memcmp(text + n - t, tail, t) == 0;
}

// Created afresh for each dialogue, never through whatever stood at its name, and removed at
// its end. When it cannot be made the dialogue goes on without it. Chunks are read straight
// into the log's pending buffer and written out many at a time, so that logging adds next to
// nothing to the relay; the log is read only after it has been closed.
class dialogue_log {
  public:
    dialogue_log() {
        dialogue_log_path(path_, sizeof path_);
        unlink(path_);
        fd_ = open(path_, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        created_ = fd_ >= 0;
        if (created_) pending_.reset(new (std::nothrow) char[kPendingSize]);
    }
    ~dialogue_log() { remove(); }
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
        if (fd_ < 0) return;
        if (!pending_) {
            std::memcpy(single_, kMarker, kMarkerSize);
            write_all(fd_, single_, kMarkerSize + len);
            return;
        }
        std::memcpy(pending_.get() + used_, kMarker, kMarkerSize);
        used_ += kMarkerSize + len;
    }
    void show() {
        close();
        if (!created_) return;
        try {
            command cat;
            cat.add("cat").add(path_);
            run_command(cat);
        } catch (...) {
            // Without memory for the words the log stays unshown; the result is the same.
        }
    }
    void close() {
        if (fd_ < 0) return;
        flush();
        ::close(fd_);
        fd_ = -1;
    }
    void remove() {
        close();
        if (created_) unlink(path_);
        created_ = false;
    }

  private:
    void flush() {
        if (pending_ && fd_ >= 0) write_all(fd_, pending_.get(), used_);
        used_ = 0;
    }

    static constexpr std::size_t kPendingSize = 64 * (kMarkerSize + kChunk);
    char path_[50];
    int fd_ = -1;
    bool created_ = false;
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
        if (!sent_ && std::strstr(text, "assword")) {
            write_all(master_, password_, std::strlen(password_));
            write_all(master_, "\n", 1);
            sent_ = true;
            return kReadOn;
        }
        if (!sent_ && std::strstr(text, "re you sure")) {
            write_all(master_, "yes\n", 4);
            return kReadOn;
        }
        if (sent_ && ends_in_prompt(text, len)) return fail("\nError: wrong password\n", -2);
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
        sigprocmask(SIG_BLOCK, &sigint, &caller);
        int err = 0;
        if (!scp_abort) {
            struct pollfd pfd = {master_, POLLIN, 0};
            struct timespec round = {kWaitSeconds, 0};
            if (ppoll(&pfd, 1, &round, &caller) < 0 && errno != EINTR) err = errno;
        }
        sigprocmask(SIG_SETMASK, &caller, nullptr);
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
        if (w < 0) return 0;
        if (WIFSIGNALED(status)) return fail("\nError: scp was killed\n", -1);
        int code = WEXITSTATUS(status);
        if (code != 0) log_.show();
        return code;
    }

    const char *password_;
    int master_;
    pid_t child_;
    dialogue_log &log_;
    bool sent_ = false;
};

int hold_dialogue(const char *password, term_handle *handle) {
    if (!handle) return -1;
    scp_abort = 0;
    struct sigaction sa = {};
    sa.sa_handler = scp_sigint_handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: an interrupt ends the pending wait
    sigaction(SIGINT, &sa, nullptr);

    dialogue_log log;
    const int result = dialogue(or_empty(password), *handle, log).run();
    close(handle->master_fd);
    handle->master_fd = -1;
    log.remove();
    if (result == -2) qarv_nuke_child(handle->child_pid);
    return result;
}

} // namespace
} // namespace fetra

extern "C" {

FETRA_API int scp_send_password_and_wait(const char *password, term_handle *handle) {
    return fetra::guarded(nullptr, [&] { return fetra::hold_dialogue(password, handle); });
}

FETRA_API int invoke_with_term_and_feed_password(char *const argv[], const char *password) {
    return fetra::guarded(nullptr, [&] {
        // The user's typing is neither echoed nor line-edited meanwhile; ISIG stays, so the
        // interrupt key still reaches this process. Descriptor 0 is never read.
        struct termios saved;
        const bool have_terminal = tcgetattr(0, &saved) == 0;
        if (have_terminal) fetra::quiet_terminal(0);
        int result = -1;
        term_handle *handle = invoke_with_term(argv);
        if (handle) result = scp_send_password_and_wait(password, handle);
        if (have_terminal) tcsetattr(0, TCSANOW, &saved);
        std::free(handle);
        return result;
    });
}

} // extern "C"
