// What the SCP transfer shares with the image compaction beside it.
#pragma once

#include <string>

#include "fetra.h"
#include "transfer/course.h"

namespace fetra {

// user@server:remote_path, the server in brackets for IP version 6.
std::string scp_remote_operand(const copy_request &req, int ip_version);

// The download's shell path with compact set: runs the compaction tool in place of the client.
// 0 or COPY_ERR_FAILED.
int scp_compact(const transfer_call &call);

} // namespace fetra
