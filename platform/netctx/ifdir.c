/* libifdir.so (stand-in): the interface directory from the platform table. */
#include <string.h>

#include "platform_netlibs.h"
#include "stand_in.h"

/* Translates between interface indexes, names and iods and reports whether an interface is up.
   Every function logs its call, loads a fresh table, copies the answer out of the entry it finds
   and only then frees the table. No state is kept between calls, so two calls may see different
   tables. */
STAND_IN_LIFETIME("libifdir.so")

#ifndef OMIT_ifdir_name_by_index
int ifdir_name_by_index(uint32_t ifindex, char *name, uint32_t size) {
    struct platform_table t;
    const struct platform_if *f;
    int r = -1;
    platform_log("ifdir_name_by_index %u", (unsigned)ifindex);
    stand_in_table(&t);
    /* The strict comparison leaves room for the terminator: a name of 31 characters needs a size
       of 32. A name that does not fit fails like an unknown index. */
    if (name && (f = platform_table_if_by_index(&t, ifindex)) && strlen(f->name) < size) {
        strcpy(name, f->name);
        r = 0;
    }
    platform_table_free(&t);
    return r;
}
#endif

#ifndef OMIT_ifdir_iod_by_index
int ifdir_iod_by_index(uint32_t ifindex, uint32_t *iod) {
    struct platform_table t;
    const struct platform_if *f;
    int r = -1;
    platform_log("ifdir_iod_by_index %u", (unsigned)ifindex);
    stand_in_table(&t);
    if (iod && (f = platform_table_if_by_index(&t, ifindex))) {
        *iod = f->iod;
        r = 0;
    }
    platform_table_free(&t);
    return r;
}
#endif

#ifndef OMIT_ifdir_iod_by_name
uint32_t ifdir_iod_by_name(const char *name) {
    struct platform_table t;
    const struct platform_if *f;
    uint32_t iod;
    platform_log("ifdir_iod_by_name %s", name ? name : "(null)");
    stand_in_table(&t);
    f = platform_table_if_by_name(&t, name);
    iod = f ? f->iod : 0;
    platform_table_free(&t);
    return iod;
}
#endif

#ifndef OMIT_ifdir_iod_is_up
int ifdir_iod_is_up(uint32_t iod) {
    struct platform_table t;
    const struct platform_if *f;
    int up;
    platform_log("ifdir_iod_is_up %u", (unsigned)iod);
    stand_in_table(&t);
    f = platform_table_if_by_iod(&t, iod);
    /* An unknown iod gives the same 0 as an interface that is down. */
    up = f ? f->up : 0;
    platform_table_free(&t);
    return up;
}
#endif
