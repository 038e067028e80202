#include "core/one_call.h"

namespace fetra {

namespace {
// Taken with acquire and given back with release, so that whatever one call left in the
// library's and the platform's process-wide state is seen whole by the next, on any thread.
std::atomic<bool> busy{false};
thread_local int depth = 0;
} // namespace

call_slot::call_slot() noexcept {
    if (depth == 0) {
        bool idle = false;
        if (!busy.compare_exchange_strong(idle, true, std::memory_order_acquire)) return;
    }
    ++depth;
    held_ = true;
}

call_slot::~call_slot() {
    if (!held_) return;
    if (--depth == 0) busy.store(false, std::memory_order_release);
}

} // namespace fetra
