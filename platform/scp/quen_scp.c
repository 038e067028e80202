/* quen_scp: the platform's SCP client.
 *
 *   quen_scp [OPTION...] SOURCE... TARGET
 *
 * Runs the stock scp, found through PATH, with exactly the words it was given, inside the
 * network namespace of the routing context that QUEN_SSH_VRFID names (see ssh_tool.h). Ends as
 * scp ends; 1 with a line on standard error when the context is not valid or cannot be entered,
 * 127 when scp cannot be started.
 */
#include "ssh_tool.h"

int main(int argc, char **argv) {
    (void)argc;
    return ssh_tool_exec("quen_scp", "scp", argv);
}
