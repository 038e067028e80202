/* quen_scp: the platform's SCP client.
 *
 *   quen_scp [OPTION...] SOURCE... TARGET
 *
 * Runs the stock scp, found through PATH, with exactly the words it was given, inside the
 * network namespace of the routing context that QUEN_SSH_VRFID names (none when the variable is
 * unset or empty, for context 0, and for a context without a namespace of its own). Ends as
 * scp ends; 1 with a line on standard error when the context is not valid or cannot be entered,
 * 127 when scp cannot be started.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "platform_table.h"

int main(int argc, char **argv) {
    (void)argc;
    const char *ctx = getenv("QUEN_SSH_VRFID");
    unsigned long id = 0;
    if (ctx && *ctx) {
        char *end;
        errno = 0;
        id = strtoul(ctx, &end, 10);
        /* Anything but a plain number could only be taken for some other context. */
        if (*end || errno || id > 0xffffffffUL || ctx[0] == '-' || ctx[0] == '+') {
            fprintf(stderr, "quen_scp: bad routing context \"%s\"\n", ctx);
            return 1;
        }
    }
    if (platform_enter_netns_of_context((unsigned)id) != 0) return 1;
    argv[0] = "scp";
    execvp("scp", argv);
    fprintf(stderr, "quen_scp: cannot run scp: %s\n", strerror(errno));
    return 127;
}
