#include "core/paths.h"

#include <cstdlib>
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
} // namespace

std::string tool_path(const char *name) {
    const char *dir = overridden("FETRA_TEST_TOOLS_DIR");
    return std::string(dir ? dir : FETRA_TOOLS_DIR) + "/" + name;
}

std::string stock_ftp_path() {
    const char *ftp = overridden("FETRA_TEST_STOCK_FTP");
    return ftp ? ftp : FETRA_STOCK_FTP;
}

bool file_exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

} // namespace fetra
