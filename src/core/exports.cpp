#include "fetra.h"

extern "C" {
FETRA_API const char *g_terminal_password = nullptr;
FETRA_API volatile sig_atomic_t scp_abort = 0;

FETRA_API int inside_storage_lont(void) { return 0; }
}
