#include "netctx/platform_library.h"

#include <cstdio>
#include <cstdlib>

namespace fetra {

namespace {
// The test build can point every platform library at one directory, so that a test chooses
// which stand-in (or none) a step finds. The product always opens by bare name.
void *open_library(const char *file_name) {
#ifdef FETRA_PATHS_FROM_ENV
    if (const char *dir = std::getenv("FETRA_TEST_PLATFORM_LIBDIR")) {
        char path[4096];
        int n = std::snprintf(path, sizeof path, "%s/%s", dir, file_name);
        if (n < 0 || static_cast<size_t>(n) >= sizeof path) return nullptr;
        return dlopen(path, RTLD_LAZY);
    }
#endif
    return dlopen(file_name, RTLD_LAZY);
}
} // namespace

platform_library::platform_library(const char *file_name) noexcept
    : handle_(open_library(file_name)) {
    dlerror();
}

platform_library::~platform_library() { close(); }

void platform_library::close() noexcept {
    if (handle_) dlclose(handle_);
    handle_ = nullptr;
}

} // namespace fetra
