// A temporary file of the library's own at a fixed name: whatever stood at the name is removed
// first and the file is made afresh (never through a link, mode 0600), so that nobody else's
// file is written through; it is removed when it goes out of scope.
#pragma once

#include <cstddef>
#include <string>

#include "core/unique_fd.h"

namespace fetra {

class private_file {
  public:
    // path is copied; one that does not fit, or that cannot be made, gives a file that is not.
    explicit private_file(const char *path);
    ~private_file() { remove(); }
    private_file(const private_file &) = delete;
    private_file &operator=(const private_file &) = delete;

    // Whether it is open.
    explicit operator bool() const { return static_cast<bool>(fd_); }
    // Whether it was made and not yet removed, open or closed.
    bool made() const { return made_; }
    const char *path() const { return path_; }
    // For the runners: the descriptor, open for reading and writing, or -1.
    int fd() const { return fd_.get(); }

    // All of text written at the current offset; false when the file is not or takes no more.
    bool write(const char *text, std::size_t n);
    // Up to max bytes from the start of the file.
    std::string read_start(std::size_t max);
    // The descriptor closed, the file kept until remove().
    void close() { fd_.reset(); }
    void remove();

  private:
    char path_[64] = {};
    bool made_ = false;
    unique_fd fd_;
};

} // namespace fetra
