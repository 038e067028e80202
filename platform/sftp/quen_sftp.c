/* quen_sftp: the platform's SFTP client.
 *
 *   quen_sftp [OPTION...] [USER@]HOST[:PATH] [LOCAL]
 *
 * Runs the stock sftp, found through PATH, with exactly the words it was given, inside the
 * network namespace of the routing context that QUEN_SSH_VRFID names (see ssh_tool.h); its
 * standard input, batch files and batch commands reach sftp untouched. Ends as sftp ends; 1
 * with a line on standard error when the context is not valid or cannot be entered, 127 when
 * sftp cannot be started.
 */
#include "ssh_tool.h"

int main(int argc, char **argv) {
    (void)argc;
    return ssh_tool_exec("quen_sftp", "sftp", argv);
}
