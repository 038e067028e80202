#include "qarv_util.h"

#include <stdlib.h>
#include <string.h>

/* The host is in recovery when the platform says so; here an environment setting stands in. */
int is_lxc_recovery(void) {
    const char *v = getenv("FETRA_PLATFORM_RECOVERY");
    return v && strcmp(v, "1") == 0;
}
