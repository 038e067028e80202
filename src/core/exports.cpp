/*
 * Defines the library's C globals and the request checks, which return true, after printing why,
 * when the caller must refuse.
 */
#include <cstdio>

#include "core/boundary.h"
#include "fetra.h"

extern "C" {
FETRA_API const char *g_terminal_password = nullptr;
FETRA_API volatile sig_atomic_t scp_abort = 0;

FETRA_API int inside_storage_lont(void) { return 0; }
}

namespace fetra {

bool missing_parameter(const copy_request *req) {
    if (req && req->server && req->local_path && req->remote_path) return false;
    std::fputs("Error: Missing parameter.\n", stdout);
    return true;
}

bool begins_with_dash(const char *value) {
    // Null and empty values pass, as does a later dash: "a-b" gives false.
    if (!value || value[0] != '-') return false;
    std::fputs("Error: Parameter must not begin with '-'.\n", stdout);
    return true;
}

} // namespace fetra
