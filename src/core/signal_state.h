// Changes of the caller's signal state that last exactly one scope: every change is undone by
// a destructor, so a throw between the change and the return restores it too.
#pragma once

#include <csignal>

namespace fetra {

// A disposition for the scope.
class scoped_disposition {
  public:
    scoped_disposition(int signo, void (*handler)(int), int flags = 0) : signo_(signo) {
        struct sigaction sa = {};
        sa.sa_handler = handler;
        sa.sa_flags = flags;
        sigemptyset(&sa.sa_mask);
        set_ = sigaction(signo, &sa, &old_) == 0;
    }
    ~scoped_disposition() {
        if (set_) sigaction(signo_, &old_, nullptr);
    }
    scoped_disposition(const scoped_disposition &) = delete;
    scoped_disposition &operator=(const scoped_disposition &) = delete;

  private:
    int signo_;
    bool set_ = false;
    struct sigaction old_ = {};
};

// signo blocked for the scope; previous() is the mask the caller had.
class scoped_block {
  public:
    explicit scoped_block(int signo) {
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, signo);
        set_ = pthread_sigmask(SIG_BLOCK, &one, &old_) == 0;
        if (!set_) pthread_sigmask(SIG_SETMASK, nullptr, &old_);
    }
    ~scoped_block() {
        if (set_) pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    scoped_block(const scoped_block &) = delete;
    scoped_block &operator=(const scoped_block &) = delete;
    const sigset_t &previous() const { return old_; }

  private:
    bool set_ = false;
    sigset_t old_;
};

// Children stay waitable for the scope: a caller that ignores SIGCHLD (or asked for no
// zombies) would have the kernel reap them, and a failed copy could not be told from a good one.
class scoped_waitable_children {
  public:
    scoped_waitable_children() {
        if (sigaction(SIGCHLD, nullptr, &old_) != 0) return;
        if (old_.sa_handler != SIG_IGN && !(old_.sa_flags & SA_NOCLDWAIT)) return;
        struct sigaction dfl = {};
        dfl.sa_handler = SIG_DFL;
        sigemptyset(&dfl.sa_mask);
        set_ = sigaction(SIGCHLD, &dfl, nullptr) == 0;
    }
    ~scoped_waitable_children() {
        if (set_) sigaction(SIGCHLD, &old_, nullptr);
    }
    scoped_waitable_children(const scoped_waitable_children &) = delete;
    scoped_waitable_children &operator=(const scoped_waitable_children &) = delete;

  private:
    bool set_ = false;
    struct sigaction old_ = {};
};

} // namespace fetra
