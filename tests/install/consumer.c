/* A program built against an installed libfetra, as a user would build one. It shows that the
 * library loads, finds the platform libraries it opens by name, and finds its platform tools.
 * Its caller sets PATH to an empty directory, so that no client it starts can reach anything. */
/* setenv */
#define _POSIX_C_SOURCE 200112L
#include <fetra.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(void) {
    copy_request req = {0};
    int rc;
    const char *context;

    if (inside_storage_lont() != 0) return 1;

    /* A routing context the platform does not know is refused, before anything runs, by the
     * platform's answer: so the network library was found and asked. */
    req.user = "user";
    req.server = "127.0.0.1";
    req.remote_path = "/remote";
    req.local_path = "local";
    req.vrf = "no-such-vrf";
    rc = fetra_scp_get(&req, NULL);
    if (rc != COPY_ERR_FAILED) {
        fprintf(stderr, "consumer: unknown VRF gave %d\n", rc);
        return 2;
    }

    /* The platform tool is chosen (it fails: no scp on PATH) and the trace names its path. The
     * context it was handed lasts the call: what the caller had is back when it returns. */
    req.vrf = "default";
    req.debug = true;
    setenv("QUEN_SSH_VRFID", "77", 1);
    rc = fetra_scp_get(&req, NULL);
    context = getenv("QUEN_SSH_VRFID");
    if (rc == 0 || !context || strcmp(context, "77") != 0) {
        fprintf(stderr, "consumer: default VRF gave %d, context %s\n", rc, context ? context : "(none)");
        return 3;
    }
    puts("consumer ok");
    return 0;
}
