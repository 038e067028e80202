#define _GNU_SOURCE
#include "ssh_tool.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "platform_table.h"

int ssh_tool_exec(const char *tool, const char *client, char **argv) {
    const char *ctx = getenv("QUEN_SSH_VRFID");
    unsigned long id = 0;
    if (ctx && *ctx) {
        char *end;
        errno = 0;
        id = strtoul(ctx, &end, 10);
        /* Anything but a plain number could only be taken for some other context. */
        if (*end || errno || id > 0xffffffffUL || ctx[0] == '-' || ctx[0] == '+') {
            fprintf(stderr, "%s: bad routing context \"%s\"\n", tool, ctx);
            return 1;
        }
    }
    if (platform_enter_netns_of_context((unsigned)id) != 0) return 1;
    argv[0] = (char *)client;
    execvp(client, argv);
    fprintf(stderr, "%s: cannot run %s: %s\n", tool, client, strerror(errno));
    return 127;
}
