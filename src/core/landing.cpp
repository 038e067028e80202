#include "core/landing.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

namespace fetra {

namespace {

// The last name of a path, trailing slashes aside; "" for none.
std::string last_name(const std::string &path) {
    std::size_t end = path.find_last_not_of('/');
    if (end == std::string::npos) return "";
    std::size_t start = path.rfind('/', end);
    return path.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1) + 1);
}

unsigned random_word() {
    unsigned word = 0;
    if (getrandom(&word, sizeof word, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof word))
        word = static_cast<unsigned>(getpid()) * 2654435761u ^ static_cast<unsigned>(time(nullptr));
    return word;
}

// A hidden name of our own beside destination, made afresh with the mode a new file would get;
// "" when none can be made.
std::string make_beside(const std::string &destination) {
    const std::size_t slash = destination.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : destination.substr(0, slash + 1);
    const std::string name = destination.substr(slash == std::string::npos ? 0 : slash + 1);
    for (int attempt = 0; attempt < 8; ++attempt) {
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, ".%08x", random_word());
        std::string path = dir + "." + name + suffix;
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) {
            close(fd);
            return path;
        }
        if (errno != EEXIST) break;
    }
    return "";
}

} // namespace

landing::landing(const char *destination, const char *remote_path, bool staged) : given_(destination) {
    destination_ = given_;
    struct stat st;
    if (stat(destination, &st) == 0 && S_ISDIR(st.st_mode)) {
        const std::string name = last_name(remote_path ? remote_path : "");
        if (name.empty() || name == "." || name == "..") return;
        destination_ = given_ + (given_.back() == '/' ? "" : "/") + name;
    }
    if (!staged) return;
    if (lstat(destination_.c_str(), &old_) == 0) {
        // Only a regular file that the user may write is replaced; anything else is the
        // client's to open as it always has (a device, a link, a file it will be refused).
        if (!S_ISREG(old_.st_mode) || access(destination_.c_str(), W_OK) != 0) return;
        replaces_ = true;
    } else if (errno != ENOENT) {
        return;
    }
    staged_ = make_beside(destination_);
}

bool landing::land() {
    if (staged_.empty()) return true;
    bool ok = false;
    int fd = open(staged_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        // A private file must not become readable by the rename.
        if (replaces_) {
            if (fchown(fd, old_.st_uid, old_.st_gid) != 0) {
                // Not ours to give away; the mode still holds.
            }
            fchmod(fd, old_.st_mode & 07777);
        }
        ok = rename(staged_.c_str(), destination_.c_str()) == 0;
    }
    if (fd >= 0) close(fd);
    if (ok) {
        staged_.clear();
        return true;
    }
    std::fputs("Error: Unable to put the downloaded file in place.\n", stdout);
    discard();
    return false;
}

void landing::discard() {
    if (!staged_.empty()) unlink(staged_.c_str());
    staged_.clear();
}

} // namespace fetra
