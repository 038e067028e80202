/* libaddr6.so (stand-in): IPv6 addresses of interfaces from the platform table. An address
 * prints as the table wrote it. */
#include <arpa/inet.h>
#include <string.h>

#include "platform_netlibs.h"
#include "stand_in.h"

/* Finds and prints the IPv6 addresses of interfaces, using a platform table loaded for each answer
   and freed before returning. Text goes into the caller's buffer or into one static buffer, which
   the next such print overwrites and closing wipes. */
STAND_IN_LIFETIME("libaddr6.so")

static char text[PLATFORM_ADDR_TEXT_SIZE];

#ifndef OMIT_addr6_api_init
void addr6_api_init(void) { platform_log("addr6_api_init"); }
#endif

#ifndef OMIT_addr6_get_local_addr
int addr6_get_local_addr(uint32_t iod, addr6_record *addr) {
    struct platform_table t;
    const struct platform_if *f;
    int found = 0;
    platform_log("addr6_get_local_addr %u", (unsigned)iod);
    stand_in_table(&t);
    if (addr && (f = platform_table_if_by_iod(&t, iod)) && f->has_ipv6) {
        memcpy(addr->bytes, f->ipv6, sizeof addr->bytes);
        found = 1;
    }
    platform_table_free(&t);
    return found;
}
#endif

#ifndef OMIT_addr6_print_addr
const char *addr6_print_addr(const addr6_record *addr, char *buffer) {
    struct platform_table t;
    char *out = buffer ? buffer : text;
    platform_log("addr6_print_addr%s", buffer ? " (buffer)" : "");
    out[0] = 0;
    if (!addr) return out;
    stand_in_table(&t);
    /* The table's own spelling comes first, so an address written in capitals prints in capitals.
       The first interface with the same 16 bytes wins. */
    for (size_t i = 0; i < t.nifs; i++) {
        if (t.ifs[i].has_ipv6 && memcmp(t.ifs[i].ipv6, addr->bytes, 16) == 0) {
            strcpy(out, t.ifs[i].ipv6_text);
            break;
        }
    }
    platform_table_free(&t);
    /* An address that no interface in the table has is formatted by inet_ntop instead. */
    if (!out[0] && !inet_ntop(AF_INET6, addr->bytes, out, INET6_ADDRSTRLEN)) out[0] = 0;
    return out;
}
#endif

#ifndef OMIT_addr6_api_close
void addr6_api_close(void) {
    platform_log("addr6_api_close");
    memset(text, 0, sizeof text);
}
#endif
