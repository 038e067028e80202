/* What the platform's SSH tools (quen_scp, quen_sftp) share: running the stock client in the
 * network namespace of the routing context that the copy library published. */
#ifndef SSH_TOOL_H
#define SSH_TOOL_H

/* Replaces the process with client (found through PATH), given argv with argv[0] set to
 * client, inside the network namespace of the routing context that QUEN_SSH_VRFID names (none
 * when the variable is unset or empty, for context 0, and for a context without a namespace of
 * its own). Returns only on failure, with the status to end with: 1 with a line on standard
 * error naming tool when the context is not valid or cannot be entered, 127 when client
 * cannot be started. */
int ssh_tool_exec(const char *tool, const char *client, char **argv);

#endif
