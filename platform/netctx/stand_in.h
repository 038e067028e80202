/* What the stand-in network libraries share: their presence in the log, and the table. */
#ifndef STAND_IN_H
#define STAND_IN_H

#include "platform_table.h"

/* Logs "open LIB" when the library is loaded and "close LIB" when it is unloaded. */
#define STAND_IN_LIFETIME(lib)                                                         \
    __attribute__((constructor)) static void stand_in_loaded(void) {                   \
        platform_log("open " lib);                                                     \
    }                                                                                  \
    __attribute__((destructor)) static void stand_in_unloaded(void) {                  \
        platform_log("close " lib);                                                    \
    }

/* The table, loaded afresh for each answer so that it follows FETRA_PLATFORM_TABLE. A table
 * that does not load answers as an empty one. */
static inline void stand_in_table(struct platform_table *t) {
    if (platform_table_load(t)) platform_table_free(t);
}

#endif
