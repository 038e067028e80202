// What the SCP transfer shares with the image compaction beside it.
#pragma once

#include <cstddef>
#include <string>

#include "fetra.h"
#include "netctx/netctx.h"

namespace fetra {

// The SCP command lines (shell path, password path and compaction alike).
inline constexpr std::size_t kScpCommandLimit = 511;

// user@server:remote_path, the server in brackets for IP version 6.
std::string scp_remote_operand(const copy_request &req, int ip_version);

// The download's shell path with compact set: runs the compaction tool in place of the client.
// 0 or COPY_ERR_FAILED.
int scp_compact(const copy_request &req, const compact_context *ctx, int ip_version,
                const source_interface &srcif);

} // namespace fetra
