/* quen-tftp: the platform's TFTP tool.
 *
 *   quen-tftp DIRECTION SERVER PORT LOCAL REMOTE DEBUG VRF IFINDEX
 *
 * DIRECTION 1 uploads LOCAL to REMOTE, 0 downloads REMOTE into LOCAL. PORT -1 is port 69.
 * DEBUG 1 traces every packet on standard output. VRF other than "default" runs the transfer in
 * that routing context's network namespace. IFINDEX other than 0 binds the transfer's socket to
 * that interface (SO_BINDTODEVICE): the packets leave through it, though their source address is
 * still the kernel's choice for the route, as for any bound socket.
 *
 * Exit 0 on success, 1 on failure with one line on standard error.
 */
#define _GNU_SOURCE
#include "quen_tftp.h"
#include "quen_tftp_device.h"

#include <errno.h>
#include <limits.h>
#include <net/if.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifdef QUEN_TFTP_HAVE_PLATFORM_TABLE
#include "platform_table.h"
#endif

static int fail(const char *format, ...) __attribute__((format(printf, 1, 2)));
static int fail(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    fputs("quen-tftp: ", stderr);
    vfprintf(stderr, format, ap);
    fputc('\n', stderr);
    va_end(ap);
    return 1;
}

static int number(const char *text, long low, long high, long *out) {
    char *end;
    errno = 0;
    long v = strtol(text, &end, 10);
    if (!*text || *end || errno || v < low || v > high) return -1;
    *out = v;
    return 0;
}

int main(int argc, char **argv) {
    if (argc != 9)
        return fail("usage: quen-tftp 1|0 SERVER PORT|-1 LOCAL REMOTE 1|0 VRF|default IFINDEX|0");
    const char *server = argv[2], *local = argv[4], *remote = argv[5], *vrf = argv[7];
    long put, port, debug, ifindex;
    if (number(argv[1], 0, 1, &put) < 0) return fail("direction must be 1 (put) or 0 (get), not \"%s\"", argv[1]);
    if (number(argv[3], -1, 65535, &port) < 0 || port == 0) return fail("invalid port \"%s\"", argv[3]);
    if (number(argv[6], 0, 1, &debug) < 0) return fail("debug must be 1 or 0, not \"%s\"", argv[6]);
    if (number(argv[8], 0, UINT_MAX, &ifindex) < 0) return fail("invalid interface index \"%s\"", argv[8]);

    if (strcmp(vrf, "default") != 0) {
#ifdef QUEN_TFTP_HAVE_PLATFORM_TABLE
        /* It names what went wrong on standard error itself. */
        if (platform_enter_netns_of_vrf(vrf) != 0) return fail("cannot enter VRF %s", vrf);
#else
        return fail("VRF %s: routing contexts are not available in this build", vrf);
#endif
    }
    char device[IF_NAMESIZE] = "";
    if (ifindex != 0 && !if_indextoname((unsigned)ifindex, device))
        return fail("no interface with index %s: %s", argv[8], strerror(errno));

    tftp_trace_set(debug ? stdout : NULL, debug ? 0xffffffu : 0);
    int r = tftp_connect_device(server, (int)port, device);
    if (r < 0) return fail("could not connect to %s: %s", server, tftp_strerror(r));
    r = put ? tftp_put2(local, remote, 0) : tftp_get2(remote, local, 0);
    fflush(stdout);
    if (r < 0) return fail("%s failed: %s", put ? "put" : "get", tftp_strerror(r));
    return 0;
}
