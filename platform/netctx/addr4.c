/* libaddr4.so (stand-in): IPv4 addresses of interfaces from the platform table. */
#include <arpa/inet.h>
#include <string.h>

#include "platform_netlibs.h"
#include "stand_in.h"

/* Answers IPv4 address questions from a platform table loaded for each lookup, and logs the calls.
   The address is copied out before the table is freed, because the entry found points into it.
   Printed text sits in one static buffer, which the next print overwrites and closing wipes. */
STAND_IN_LIFETIME("libaddr4.so")

static char text[INET_ADDRSTRLEN];

#ifndef OMIT_addr4_api_init
void addr4_api_init(void) { platform_log("addr4_api_init"); }
#endif

#ifndef OMIT_addr4_get_local_addr
uint32_t addr4_get_local_addr(uint32_t iod) {
    struct platform_table t;
    const struct platform_if *f;
    uint32_t addr;
    platform_log("addr4_get_local_addr %u", (unsigned)iod);
    stand_in_table(&t);
    f = platform_table_if_by_iod(&t, iod);
    addr = f && f->has_ipv4 ? f->ipv4 : 0;
    platform_table_free(&t);
    return addr;
}
#endif

#ifndef OMIT_addr4_print_addr
const char *addr4_print_addr(uint32_t addr) {
    /* The value is already in network byte order, so inet_ntop takes it unconverted. */
    struct in_addr a = {addr};
    platform_log("addr4_print_addr");
    if (!inet_ntop(AF_INET, &a, text, sizeof text)) text[0] = 0;
    return text;
}
#endif

#ifndef OMIT_addr4_api_close
/* The text is the platform's only until here. */
void addr4_api_close(void) {
    platform_log("addr4_api_close");
    memset(text, 0, sizeof text);
}
#endif
