#include "core/private_file.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace fetra {

private_file::private_file(const char *path) {
    if (std::strlen(path) >= sizeof path_) return;
    std::memcpy(path_, path, std::strlen(path) + 1);
    unlink(path_);
    fd_.reset(open(path_, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    // What stands there when the file could not be made is not ours to remove.
    made_ = static_cast<bool>(fd_);
}

bool private_file::write(const char *text, std::size_t n) { return fd_ && write_all(fd_.get(), text, n); }

std::string private_file::read_start(std::size_t max) {
    std::string text;
    if (!fd_ || lseek(fd_.get(), 0, SEEK_SET) != 0) return text;
    text.resize(max);
    ssize_t n = read(fd_.get(), text.data(), max);
    text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return text;
}

void private_file::remove() {
    fd_.reset();
    if (made_) unlink(path_);
    made_ = false;
}

} // namespace fetra
