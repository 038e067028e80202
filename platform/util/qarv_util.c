#include "qarv_util.h"

#include "platform_table.h"

/* The host is in recovery when the platform table says "recovery 1"; the host's own table
 * (no table file) never is. */
int is_lxc_recovery(void) {
    struct platform_table t;
    int recovery;
    if (!platform_table_path()) return 0;
    recovery = platform_table_load(&t) == 0 && t.recovery;
    platform_table_free(&t);
    return recovery;
}
