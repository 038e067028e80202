// The SCP download with image compaction: the platform's compaction tool fetches the image
// itself, under sudo, and tells the outcome by its exit code.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/client_env.h"
#include "core/paths.h"
#include "transfer/scp.h"

namespace fetra {

namespace {

// Runs the platform's compaction tool in place of an scp client and reports its failures in words.
// The command is a fixed series of positional words with an optional argument at the end; its exit
// code is then looked up for a message, and any failure becomes COPY_ERR_FAILED.
constexpr std::size_t kCompactArgLimit = 63;

// The line for each exit code of the tool; codes without one print none.
const char *exit_code_line(int code) {
    switch (code) {
    case 1: return "Not enough free memory in RAM for internal processing";
    case 3: return "Not enough free memory in bootflash: Minimum 450MB required";
    case 4: return "Image is already compacted.";
    case 5:
        return "Another image shrink is in progress, this operation cannot proceed.\n"
               "Please try after previous shrink-image operation is completed.";
    case 6: return "Not enough free memory in RAM. Minimum 900MB required";
    case 7: return "Internal Error";
    case 8: return "Not enough free memory in either in RAM/Bootflash. Minimum 500MB required";
    case 9: return "Error doing scp";
    case 11: return "Invalid KTB image passed";
    }
    return nullptr;
}

} // namespace

int scp_compact(const transfer_call &call) {
    const copy_request &req = call.req;
    std::string argument;
    if (call.compaction && call.compaction->compact_arg)
        argument.assign(call.compaction->compact_arg, strnlen(call.compaction->compact_arg, kCompactArgLimit));

    const std::string tool = tool_path("compactor");
    if (!file_exists(tool)) {
        std::puts("Compaction unavailable on the platform");
        return COPY_ERR_FAILED;
    }

    const char *context = client_getenv("QUEN_SSH_VRFID");
    plan p;
    p.cmd.add("sudo")
        .add(tool)
        .add(scp_remote_operand(req, call.ip_version))
        .add(req.local_path)
        .add("1")
        .add(call.srcif.valid == 1 ? std::string(call.srcif.name) : std::string("0"))
        .add(context ? context : "0");
    if (!argument.empty()) p.cmd.add(argument);

    p.trace = trace_line("Command:", p.cmd.trace(g_terminal_password));
    p.after_trace = {length_check(p.cmd.text(), kCommandLimit), characters_check(p.cmd.text())};
    return execute(call, p, {[&](int status) {
                       if (status == 0) return 0;
                       std::printf("Scp Compact of %s failed\n", req.local_path);
                       if (const char *line = exit_code_line((status >> 8) & 0xff)) std::puts(line);
                       return COPY_ERR_FAILED;
                   }});
}

} // namespace fetra
