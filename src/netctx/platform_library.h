// One platform library, opened for one step and closed when the step's scope ends.
#pragma once

#include <dlfcn.h>

namespace fetra {

class platform_library {
  public:
    // Opens the library by its bare file name with lazy binding, so the loader's search path
    // finds it. The loader's error state is cleared, so that what pending_error() reports
    // belongs to the lookups made since. Throws std::bad_alloc when the loader ran out of
    // memory: that is no missing library.
    explicit platform_library(const char *file_name);
    ~platform_library();
    platform_library(const platform_library &) = delete;
    platform_library &operator=(const platform_library &) = delete;

    bool is_open() const noexcept { return handle_ != nullptr; }

    // The function of that name, or null (also when the library is not open). F is the
    // function's type: lookup<decltype(vrfctx_api_init)>("vrfctx_api_init").
    template <class F> F *lookup(const char *symbol) noexcept {
        return handle_ ? reinterpret_cast<F *>(dlsym(handle_, symbol)) : nullptr;
    }

    // Reads the loader's pending error once, after the lookups that belong together: null
    // when none is pending. The text is the loader's and lasts until its next call.
    const char *pending_error() noexcept { return dlerror(); }

    // Closes before the end of the scope (a second close does nothing).
    void close() noexcept;

  private:
    void *handle_;
};

} // namespace fetra

// Looks a platform function up by its own name, with its own type.
#define FETRA_LOOKUP(library, function) (library).lookup<decltype(function)>(#function)
