// FTP in both directions. The client takes the whole transfer from its words: the platform
// tool, after the character check, with the VRF name or the source interface index; otherwise
// the stock client, unchecked and, when asked, inside the VRF's network namespace. The
// password is always the last word, added after the check and never traced.
#include <cstdio>
#include <cstring>
#include <string>

#include "core/boundary.h"
#include "core/command.h"
#include "core/guard.h"
#include "core/paths.h"
#include "core/spawn.h"
#include "fetra.h"

namespace {

using fetra::command;

constexpr std::size_t kCommandLimit = 382;
constexpr std::size_t kPrefixLimit = 255;

enum class direction { get, put };

// Direction number, server, user, local path, remote path, debug flag word and debug number:
// the leading words that both clients take.
void add_transfer_words(command &cmd, const copy_request &req, direction dir) {
    cmd.add(dir == direction::put ? "1" : "0")
        .add(req.server)
        .add(fetra::or_empty(req.user))
        .add(req.local_path)
        .add(req.remote_path)
        .add(req.debug ? "-dn" : "-n")
        .add(req.debug ? "1" : "0");
}

void trace(const copy_request &req, const command &cmd) {
    if (req.debug) std::printf("command_str=%s\n", cmd.text().c_str());
}

// The password as the last word, when the whole text stays within the limit; a cut password
// would fail the login, a cut command could name another file.
bool add_password(command &cmd, const copy_request &req) {
    cmd.add(fetra::or_empty(req.password));
    return fetra::within_limit(cmd.text(), kCommandLimit);
}

int outcome(const command &cmd) { return fetra::shell_status(fetra::run_command(cmd)) == 0 ? 0 : COPY_ERR_FAILED; }

int via_tool(const copy_request &req, direction dir, const std::string &tool) {
    // A source interface wins over a VRF name.
    std::string vrf_word = "default", if_word = "0";
    if (req.src_ifindex != 0) if_word = std::to_string(req.src_ifindex);
    else if (req.vrf && *req.vrf) vrf_word = req.vrf;

    command cmd;
    cmd.add(tool);
    add_transfer_words(cmd, req, dir);
    cmd.add(vrf_word).add(if_word);
    trace(req, cmd);
    if (validate_command_string(cmd.text().c_str()) != 1) return -1;
    if (!add_password(cmd, req)) return -1;
    return outcome(cmd);
}

int via_stock_client(const copy_request &req, direction dir) {
    command cmd;
    if (req.use_netns) {
        const char *vrf = fetra::or_empty(req.vrf);
        // ip would take "-x" for an option and a "/" for a path to some other namespace.
        if (vrf[0] == '-' || std::strchr(vrf, '/')) {
            std::fputs("Error: Parameter holds a character it must not hold.\n", stdout);
            return COPY_ERR_FAILED;
        }
        cmd.add(command{{"sudo", "ip", "netns", "exec", vrf}});
        // A cut VRF name would run the client in another namespace.
        if (!fetra::within_limit(cmd.text(), kPrefixLimit)) return COPY_ERR_FAILED;
    }
    std::fputs("\n", stdout);
    cmd.add(fetra::stock_ftp_path());
    add_transfer_words(cmd, req, dir);
    cmd.add("0");
    trace(req, cmd);
    if (!add_password(cmd, req)) return COPY_ERR_FAILED;
    return outcome(cmd);
}

int ftp_transfer(const copy_request *req, direction dir) {
    return fetra::guarded(nullptr, [&] {
        if (fetra::missing_parameter(req)) return COPY_ERR_FAILED;
        if (!req->use_netns) {
            const std::string tool = fetra::tool_path("ftp");
            if (fetra::file_exists(tool)) return via_tool(*req, dir, tool);
        }
        return via_stock_client(*req, dir);
    });
}

} // namespace

extern "C" {

FETRA_API int fetra_ftp_put(const copy_request *req) { return ftp_transfer(req, direction::put); }

FETRA_API int fetra_ftp_get(const copy_request *req) { return ftp_transfer(req, direction::get); }

}
