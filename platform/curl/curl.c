/* curl: the platform's HTTP and HTTPS client.
 *
 *   curl [OPTION...] [URL...]
 *
 * Runs the stock curl, the first one on PATH that is not this program, with exactly the words
 * it was given, inside the network namespace of the routing context that QUEN_CONTEXT names
 * (none when the variable is unset or empty, for context 0, and for a context without a
 * namespace of its own). Ends as curl ends; 1 with a line on standard error when the context is
 * not valid or cannot be entered, 127 when no stock curl can be started.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform_table.h"

/* Both are this program when they are one file: named the same, it must never run itself. */
static int same_file(const struct stat *a, const char *path) {
    struct stat b;
    return stat(path, &b) == 0 && a->st_dev == b.st_dev && a->st_ino == b.st_ino;
}

int main(int argc, char **argv) {
    (void)argc;
    if (platform_enter_netns_of_context_variable("curl", "QUEN_CONTEXT") != 0) return 1;

    struct stat self;
    if (stat("/proc/self/exe", &self) != 0) {
        fprintf(stderr, "curl: cannot find this program: %s\n", strerror(errno));
        return 127;
    }
    const char *path = getenv("PATH");
    if (!path || !*path) path = "/usr/local/bin:/usr/bin:/bin";
    argv[0] = "curl";
    for (const char *dir = path; *dir;) {
        size_t len = strcspn(dir, ":");
        char candidate[PATH_MAX];
        /* An empty entry is the current directory, as for the shell. */
        int n = len ? snprintf(candidate, sizeof candidate, "%.*s/curl", (int)len, dir)
                    : snprintf(candidate, sizeof candidate, "./curl");
        if (n > 0 && (size_t)n < sizeof candidate && access(candidate, X_OK) == 0 &&
            !same_file(&self, candidate))
            execv(candidate, argv);
        dir += len;
        if (*dir == ':') ++dir;
    }
    fprintf(stderr, "curl: no stock curl on PATH\n");
    return 127;
}
