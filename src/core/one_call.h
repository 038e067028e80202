// Calls of the library do not overlap within a process: the shell's held password, the abort
// flag, the signals set aside for a run and the published routing context are process-wide, so
// two calls at once would hand each other's clients a stranger's context or password. A call
// that finds another one running is refused before it changes anything.
#pragma once

#include <atomic>

namespace fetra {

// The process's one call, held for a scope. A runner called inside a transfer on the same
// thread is part of that call and holds nothing of its own.
class call_slot {
  public:
    call_slot() noexcept;
    ~call_slot();
    call_slot(const call_slot &) = delete;
    call_slot &operator=(const call_slot &) = delete;

    // False when another call of the library is running: the caller reports the refusal
    // (refusal::overlapping_call) and returns.
    bool held() const noexcept { return held_; }

  private:
    bool held_ = false;
};

} // namespace fetra
