#include "netctx/platform_library.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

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

namespace {
// The loader names the error ENOMEM, or says "out of memory" when even its message failed.
bool out_of_memory(const char *error) {
    return error && (std::strstr(error, std::strerror(ENOMEM)) || std::strstr(error, "out of memory"));
}
} // namespace

platform_library::platform_library(const char *file_name) : handle_(open_library(file_name)) {
    // A library that could not be loaded for want of memory is not a missing one: going on
    // without its answer would run the client in another context or from another interface.
    if (!handle_ && out_of_memory(dlerror())) throw std::bad_alloc();
    dlerror();
}

platform_library::~platform_library() { close(); }

void platform_library::close() noexcept {
    if (handle_) dlclose(handle_);
    handle_ = nullptr;
}

} // namespace fetra
