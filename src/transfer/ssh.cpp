#include "transfer/ssh.h"

#include "proc/dialogue.h"

namespace fetra {

std::string bind_address_word(const transfer_call &call) { return std::string("BindAddress=") + call.bind_address; }

void add_ssh_time_limits(command &cmd) {
    cmd.add(command{{"-o", "ConnectTimeout=30", "-o", "ServerAliveInterval=15", "-o", "ServerAliveCountMax=4"}}.as_decided());
}

std::string dialogue_trace(const std::string &line) {
    return mask_secret(line, g_terminal_password) + "Password:" + kPasswordMask + " \n";
}

} // namespace fetra
