// The SCP download with image compaction: the platform's compaction tool fetches the image
// itself, under sudo, and tells the outcome by its exit code.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/command.h"
#include "core/guard.h"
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

int scp_compact(const copy_request &req, const compact_context *ctx, int ip_version,
                const source_interface &srcif) {
    std::string argument;
    // Reads at most 63 bytes and cuts a longer argument: 70 characters arrive as the first 63.
    if (ctx && ctx->compact_arg) argument.assign(ctx->compact_arg, strnlen(ctx->compact_arg, kCompactArgLimit));

    const std::string tool = tool_path("compactor");
    if (!file_exists(tool)) {
        std::puts("Compaction unavailable on the platform");
        return COPY_ERR_FAILED;
    }

    const char *context = std::getenv("QUEN_SSH_VRFID");
    command cmd;
    // The tool's words are positional, so a missing interface or context is passed as "0" to keep
    // the later ones in place.
    cmd.add("sudo")
        .add(tool)
        .add(scp_remote_operand(req, ip_version))
        .add(req.local_path)
        .add("1")
        .add(srcif.valid == 1 ? std::string(srcif.name) : std::string("0"))
        .add(context ? context : "0");
    // Last in line, so leaving it out shifts no other word.
    if (!argument.empty()) cmd.add(argument);

    if (req.debug) std::printf("Command:%s\n", cmd.trace(g_terminal_password).c_str());
    const int status = within_limit(cmd.text(), kScpCommandLimit) ? run_validated_command(cmd) : -1;
    if (status == 0) return 0;

    std::printf("Scp Compact of %s failed\n", req.local_path);
    // The exit code sits in the second byte of the status: 1280 >> 8 is 5, the message about
    // another shrink in progress. A command that was too long has status -1, which gives 255 and
    // no extra line.
    if (const char *line = exit_code_line((status >> 8) & 0xff)) std::puts(line);
    return COPY_ERR_FAILED;
}

} // namespace fetra
