/* libsrcif.so (stand-in): the session source interfaces from the platform table. */
#include <string.h>

#include "platform_netlibs.h"
#include "stand_in.h"

STAND_IN_LIFETIME("libsrcif.so")

#ifndef OMIT_srcif_partition_get
uint32_t srcif_partition_get(void) {
    struct platform_table t;
    uint32_t partition;
    platform_log("srcif_partition_get");
    stand_in_table(&t);
    partition = t.partition;
    platform_table_free(&t);
    return partition;
}
#endif

#ifndef OMIT_srcif_lookup
/* Answers only for the table's partition id, the low 16 bits of what srcif_partition_get
 * returns, so that a caller passing the whole result finds nothing. */
int srcif_lookup(uint32_t partition, const char *vrf_name, char *name, int32_t app) {
    struct platform_table t;
    const struct platform_srcif *s;
    int r = 1;
    platform_log("srcif_lookup %u %s %d", (unsigned)partition, vrf_name ? vrf_name : "(null)",
                 (int)app);
    stand_in_table(&t);
    if (name && partition == (t.partition & 0xffffu) &&
        (s = platform_table_srcif(&t, vrf_name, app))) {
        strcpy(name, s->ifname);
        r = 0;
    }
    platform_table_free(&t);
    return r;
}
#endif
