// What every exported function does at the C boundary.
#pragma once

#include <cstdio>
#include <new>

#include "fetra.h"

namespace fetra {

// Runs body and turns any exception (an allocation failure of a container above all)
// into COPY_ERR_FAILED, so none ever reaches a C caller.
template <class Body>
int guarded(const char *alloc_message, Body &&body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc &) {
        if (alloc_message) std::puts(alloc_message);
    } catch (...) {
    }
    return COPY_ERR_FAILED;
}

} // namespace fetra
