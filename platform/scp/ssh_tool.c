/*
 * Enters the network namespace before exec, because the client replaces this process and inherits
 * it.
 */
#define _GNU_SOURCE
#include "ssh_tool.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "platform_table.h"

int ssh_tool_exec(const char *tool, const char *client, char **argv) {
    if (platform_enter_netns_of_context_variable(tool, "QUEN_SSH_VRFID") != 0) return 1;
    argv[0] = (char *)client;
    execvp(client, argv);
    /* Reached only when execvp fails, as success does not return. */
    fprintf(stderr, "%s: cannot run %s: %s\n", tool, client, strerror(errno));
    return 127;
}
