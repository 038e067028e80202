#include "core/landing.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace fetra {

namespace {

constexpr char kPrefix[] = ".fetra-";
constexpr std::size_t kPrefixSize = sizeof kPrefix - 1, kSuffixSize = 6;

// The last name of a path, trailing slashes aside; "" for none.
std::string last_name(const std::string &path) {
    const std::size_t end = path.find_last_not_of('/');
    if (end == std::string::npos) return "";
    const std::size_t slash = path.rfind('/', end);
    const std::size_t start = slash == std::string::npos ? 0 : slash + 1;
    return path.substr(start, end - start + 1);
}

// The directory part of a path ("." for none, "/" for the root's files).
std::string dir_of(const std::string &path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The file a chain of symbolic links finally names, the links in the directories followed by
// the kernel; path itself when the chain does not end (a loop).
std::string final_target(std::string path) {
    for (int hop = 0; hop < 40; ++hop) {
        struct stat st;
        if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
        char target[PATH_MAX];
        const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
        if (n <= 0) return path;
        target[n] = '\0';
        if (target[0] == '/') {
            path = target;
        } else {
            std::string next = dir_of(path);
            next += '/';
            next += target;
            path = std::move(next);
        }
    }
    return path;
}

bool same_file(const struct stat &a, const struct stat &b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether the entry name of dir is still the directory open on fd.
bool still_at(int dir, const char *name, int fd) {
    struct stat at, held;
    return fstatat(dir, name, &at, AT_SYMLINK_NOFOLLOW) == 0 && fstat(fd, &held) == 0 && same_file(at, held);
}

// Removes what dir holds, a few levels deep (a client writes one file; a cut line may make
// another). Read with getdents64 into a buffer of its own: removal must not need memory.
bool empty_directory(int dir, int depth = 0) {
    struct linux_dirent64 {
        ino64_t d_ino;
        off64_t d_off;
        unsigned short d_reclen;
        unsigned char d_type;
        char d_name[];
    };
    alignas(8) char buf[4096];
    bool ok = lseek(dir, 0, SEEK_SET) == 0;
    for (int rounds = 0; ok && rounds < 64; ++rounds) {
        const long n = syscall(SYS_getdents64, dir, buf, sizeof buf);
        if (n <= 0) return ok && n == 0;
        for (long at = 0; at < n;) {
            const auto *e = reinterpret_cast<const linux_dirent64 *>(buf + at);
            at += e->d_reclen;
            if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
            if (unlinkat(dir, e->d_name, 0) == 0) continue;
            if (errno != EISDIR || depth >= 4) {
                ok = false;
                continue;
            }
            const int sub = openat(dir, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            ok = sub >= 0 && empty_directory(sub, depth + 1) && ok;
            if (sub >= 0) close(sub);
            ok = unlinkat(dir, e->d_name, AT_REMOVEDIR) == 0 && ok;
        }
    }
    return false;
}

// The private directory name of dir open on fd emptied and removed, if it is still there. The
// client's file (file, when known) goes first without a listing, which would need memory.
bool remove_private(int dir, const char *name, int fd, const char *file = nullptr) {
    if (file) unlinkat(fd, file, 0);
    if (!still_at(dir, name, fd)) return true;
    if (unlinkat(dir, name, AT_REMOVEDIR) == 0) return true;
    return empty_directory(fd) && unlinkat(dir, name, AT_REMOVEDIR) == 0;
}

// Removes the private directories of ours that no process holds locked: what a caller killed
// or cut off by a power cut left. A locked one is a copy in progress, in whatever process or
// container.
void remove_leftovers(int dir) {
    const int fd = dup(dir);
    if (fd < 0) return;
    DIR *d = fdopendir(fd);
    if (!d) {
        close(fd);
        return;
    }
    while (const dirent *e = readdir(d)) {
        if (!is_private_name(e->d_name)) continue;
        unique_fd held(openat(dir, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat st;
        if (!held || fstat(held.get(), &st) != 0 || st.st_uid != geteuid()) continue;
        if (flock(held.get(), LOCK_EX | LOCK_NB) != 0) continue;
        // A caller that has just made it locks it and then sees whether it is still there.
        remove_private(dir, e->d_name, held.get());
    }
    closedir(d);
}

// path open, when it is a private directory of ours that a copy in progress holds.
unique_fd held_private_directory(const std::string &path) {
    if (!is_private_name(last_name(path))) return unique_fd();
    unique_fd fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (!fd || fstat(fd.get(), &st) != 0 || st.st_uid != geteuid()) return unique_fd();
    if (flock(fd.get(), LOCK_SH | LOCK_NB) == 0 || errno != EWOULDBLOCK) return unique_fd();
    return fd;
}

std::string private_name() {
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char bytes[kSuffixSize] = {};
    if (getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
        static unsigned seed = static_cast<unsigned>(getpid()) * 2654435761u;
        for (unsigned char &b : bytes) b = static_cast<unsigned char>((seed = seed * 1103515245u + 12345u) >> 16);
    }
    std::string name = kPrefix;
    for (unsigned char b : bytes) name += letters[b % (sizeof letters - 1)];
    return name;
}

mode_t current_umask() {
    const mode_t mask = umask(0);
    umask(mask);
    return mask;
}

} // namespace

bool is_private_name(const std::string &name) {
    if (name.size() != kPrefixSize + kSuffixSize || name.compare(0, kPrefixSize, kPrefix) != 0) return false;
    for (std::size_t i = kPrefixSize; i < name.size(); ++i) {
        const char c = name[i];
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
    }
    return true;
}

landing::landing(const char *destination, const char *remote_path, bool staged) : given_(destination) {
    destination_ = given_;
    struct stat st;
    if (stat(destination, &st) == 0 && S_ISDIR(st.st_mode)) {
        const std::string name = last_name(remote_path ? remote_path : "");
        if (name.empty() || name == "." || name == "..") return;
        if (destination_.back() != '/') destination_ += '/';
        destination_ += name;
    }
    // A link is kept; the file it names is the one replaced.
    destination_ = final_target(destination_);
    dir_ = dir_of(destination_);
    name_ = last_name(destination_);
    if (!staged || name_.empty() || name_ == "." || name_ == ".." || destination_.back() == '/') return;
    if (lstat(destination_.c_str(), &old_) == 0) {
        // Only a regular file that the user may write is replaced; anything else is the
        // client's to open as it always has (a device, a pipe, a file it will be refused).
        if (!S_ISREG(old_.st_mode) || access(destination_.c_str(), W_OK) != 0) return;
        replaces_ = true;
    } else if (errno != ENOENT) {
        return;
    }
    if (faccessat(AT_FDCWD, dir_.c_str(), W_OK | X_OK, AT_EACCESS) != 0) return;
    // A caller that stages the file itself (fetra's checked download) lands it itself; its
    // client still runs in that directory.
    if ((held_fd_ = held_private_directory(dir_))) return;
    staged_ = true;
}

std::string landing::client_word() const {
    if (!staged_ && !held_fd_) return given_;
    std::string word = "./";
    return word + name_;
}

std::string landing::staged_path() const {
    if (!staged_) return destination_;
    std::string path = dir_;
    if (path.back() != '/') path += '/';
    path += private_name_;
    path += '/';
    return path + name_;
}

bool landing::fail() {
    std::fputs("Error: Unable to put the downloaded file in place.\n", stdout);
    discard();
    return false;
}

bool landing::prepare() {
    if (!staged_ || private_fd_) return true;
    dir_fd_.reset(open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir_fd_) return fail();
    remove_leftovers(dir_fd_.get());
    for (int attempt = 0; attempt < 16; ++attempt) {
        const std::string name = private_name();
        if (mkdirat(dir_fd_.get(), name.c_str(), 0700) != 0) {
            if (errno == EEXIST) continue;
            return fail();
        }
        unique_fd fd(openat(dir_fd_.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat st;
        // Another's cleaning may have taken it before the lock: then it is no longer there.
        if (!fd || fstat(fd.get(), &st) != 0 || st.st_uid != geteuid() || flock(fd.get(), LOCK_EX | LOCK_NB) != 0 ||
            !still_at(dir_fd_.get(), name.c_str(), fd.get()))
            continue;
        // The umask must not take the owner's own rights, nor leave others any.
        if (fchmod(fd.get(), 0700) != 0) {
            remove_private(dir_fd_.get(), name.c_str(), fd.get());
            return fail();
        }
        private_fd_ = std::move(fd);
        private_name_ = name;
        return true;
    }
    return fail();
}

bool landing::land() {
    if (!staged_) return true;
    if (!private_fd_) return fail();
    unique_fd fd(openat(private_fd_.get(), name_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return fail();
    // A private file must not become readable by the rename, nor a replaced program keep
    // another's rights.
    if (replaces_ && fchown(fd.get(), old_.st_uid, old_.st_gid) != 0 && errno != EPERM) return fail();
    const mode_t mode = replaces_ ? old_.st_mode & 0777 : 0666 & ~current_umask();
    if (fchmod(fd.get(), mode) != 0 || fsync(fd.get()) != 0 || close(fd.release()) != 0) return fail();
    if (renameat(private_fd_.get(), name_.c_str(), dir_fd_.get(), name_.c_str()) != 0) return fail();
    // EINVAL: a file system that has nothing of a directory to flush.
    if (fsync(dir_fd_.get()) != 0 && errno != EINVAL) return fail();
    // Landed: what cannot be removed now is a leftover that the next download takes away.
    remove_private(dir_fd_.get(), private_name_.c_str(), private_fd_.get());
    private_fd_.reset();
    dir_fd_.reset();
    staged_ = false;
    return true;
}

void landing::discard() {
    if (private_fd_) remove_private(dir_fd_.get(), private_name_.c_str(), private_fd_.get(), name_.c_str());
    private_fd_.reset();
    dir_fd_.reset();
}

} // namespace fetra
