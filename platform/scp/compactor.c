/* compactor: the platform's image compaction tool.
 *
 *   compactor SOURCE LOCAL 1 INTERFACE CONTEXT [ARGUMENT]
 *
 * Fetches SOURCE (user@host:path or user@[address]:path) with the stock scp, found through
 * PATH, into LOCAL, inside the network namespace of routing context CONTEXT (none for 0 or a
 * context without one), leaving through INTERFACE unless it is "0". The stand-in compacts
 * nothing: a fetched image counts as compacted.
 *
 * Exit codes, as the copy library reads them: 0 done; 7 internal error (bad words, a context
 * that cannot be entered, scp not started); 9 scp failed. FETRA_COMPACTOR_EXIT, when set and
 * not empty, makes the tool end at once with that code after checking its words, so tests can
 * play every outcome.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform_table.h"

enum { EXIT_INTERNAL = 7, EXIT_SCP = 9 };

extern char **environ;

static int fail(int code, const char *what, const char *detail) {
    fprintf(stderr, "compactor: %s%s%s\n", what, detail ? ": " : "", detail ? detail : "");
    return code;
}

static int number(const char *text, unsigned long max, unsigned long *out) {
    char *end;
    errno = 0;
    if (!*text || text[0] == '-' || text[0] == '+') return -1;
    *out = strtoul(text, &end, 10);
    return (*end || errno || *out > max) ? -1 : 0;
}

int main(int argc, char **argv) {
    if (argc != 6 && argc != 7)
        return fail(EXIT_INTERNAL, "usage: compactor SOURCE LOCAL 1 INTERFACE CONTEXT [ARGUMENT]", NULL);
    const char *source = argv[1], *local = argv[2], *iface = argv[4];
    unsigned long ctx;
    if (!*source || source[0] == '-' || !*local || local[0] == '-')
        return fail(EXIT_INTERNAL, "bad source or destination", NULL);
    if (number(argv[5], 0xffffffffUL, &ctx) < 0) return fail(EXIT_INTERNAL, "bad routing context", argv[5]);

    const char *forced = getenv("FETRA_COMPACTOR_EXIT");
    if (forced && *forced) {
        unsigned long code;
        if (number(forced, 255, &code) < 0) return fail(EXIT_INTERNAL, "bad FETRA_COMPACTOR_EXIT", forced);
        return (int)code;
    }

    if (platform_enter_netns_of_context((unsigned)ctx) != 0) return EXIT_INTERNAL;

    char bind[64];
    char *words[8];
    int n = 0;
    words[n++] = "scp";
    if (strcmp(iface, "0") != 0) {
        if (snprintf(bind, sizeof bind, "BindInterface=%s", iface) >= (int)sizeof bind)
            return fail(EXIT_INTERNAL, "bad interface", iface);
        words[n++] = "-o";
        words[n++] = bind;
    }
    words[n++] = (char *)source;
    words[n++] = (char *)local;
    words[n] = NULL;

    fflush(stdout);
    pid_t pid;
    int rc = posix_spawnp(&pid, "scp", NULL, NULL, words, environ);
    if (rc) return fail(EXIT_INTERNAL, "cannot run scp", strerror(rc));
    int status;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return fail(EXIT_INTERNAL, "lost scp", strerror(errno));
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return EXIT_SCP;
    return 0;
}
