#include "core/paths.h"

#include <climits>
#include <cstdlib>
#include <dlfcn.h>
#include <filesystem>
#include <unistd.h>

namespace fetra {

namespace {
// The test build lets each test point the fixed paths at its own fixtures.
const char *overridden(const char *variable) {
#ifdef FETRA_PATHS_FROM_ENV
    return std::getenv(variable);
#else
    (void)variable;
    return nullptr;
#endif
}

// A configured path that is not absolute is taken from the directory of the object holding
// this code (libfetra.so), as the loader takes $ORIGIN: an installed tree then finds its tools
// under whatever prefix it was installed.
std::string beside_library(const char *path) {
    if (path[0] == '/') return path;
    Dl_info info = {};
    std::string dir = ".";
    if (dladdr(reinterpret_cast<void *>(&tool_path), &info) != 0 && info.dli_fname) {
        std::string object = info.dli_fname;
        if (auto slash = object.rfind('/'); slash != std::string::npos) dir = object.substr(0, slash);
    }
    // Resolved first, so that the ".." in the path leaves the directory the loader found.
    char real[PATH_MAX];
    if (realpath(dir.c_str(), real)) dir = real;
    return (std::filesystem::path(dir) / path).lexically_normal().string();
}
} // namespace

std::string tool_path(const char *name) {
    const char *dir = overridden("FETRA_TEST_TOOLS_DIR");
    return (dir ? std::string(dir) : beside_library(FETRA_TOOLS_DIR)) + "/" + name;
}

std::string stock_ftp_path() {
    const char *ftp = overridden("FETRA_TEST_STOCK_FTP");
    return ftp ? ftp : beside_library(FETRA_STOCK_FTP);
}

bool file_exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

} // namespace fetra
