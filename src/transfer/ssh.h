// The words that the SSH clients (scp and sftp) share.
#pragma once

#include <string>

#include "core/command.h"
#include "transfer/course.h"

namespace fetra {

// The "BindAddress=" word of a client bound to a source address (binds(call)).
std::string bind_address_word(const transfer_call &call);

// The limits on a silent server, after the other options: a peer that goes quiet at any stage
// ends the copy within about 90 seconds.
void add_ssh_time_limits(command &cmd);

// A password path's trace: line with the held password masked, then the password's own line.
std::string dialogue_trace(const std::string &line);

} // namespace fetra
