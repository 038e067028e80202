// SCP in both directions: with a held password the client runs on a pseudo-terminal and the
// dialogue answers its prompt; otherwise the guarded runner starts it and the client asks the
// user at the terminal for whatever it needs.
#include <cstdio>
#include <string>
#include <vector>

#include "core/boundary.h"
#include "core/command.h"
#include "core/guard.h"
#include "core/operands.h"
#include "core/paths.h"
#include "core/spawn.h"
#include "fetra.h"
#include "netctx/netctx.h"
#include "qarv_util.h"
#include "transfer/scp.h"

namespace fetra {

std::string scp_remote_operand(const copy_request &req, int ip_version) {
    const bool v6 = ip_version == 6;
    std::string word = or_empty(req.user);
    word += v6 ? "@[" : "@";
    word += req.server;
    word += v6 ? "]:" : ":";
    word += req.remote_path;
    return word;
}

} // namespace fetra

namespace {

using fetra::command;

constexpr std::size_t kPrefixLimit = 255;
constexpr const char *kAllocMessage = "Error: Unable to allocate memory.";

enum class direction { get, put };
enum class route { password, shell, compaction };

struct scp_call {
    const copy_request &req;
    direction dir;
    int ip_version = 0;
    fetra::source_interface srcif{};
};

route route_of(const copy_request &req, direction dir) {
    if (g_terminal_password) {
        if (dir == direction::get) return route::password;
        if (!req.recursive && req.user && *req.user) return route::password;
    }
    return dir == direction::get && req.compact ? route::compaction : route::shell;
}

// What a command that is refused before it runs returns on each route.
int refusal_result(route r, direction dir) {
    if (r == route::shell) return COPY_ERR_NO_SHELL;
    if (r == route::password && dir == direction::put) return -1;
    return COPY_ERR_FAILED;
}

// The platform's client unless the stock one is asked for, the tool is missing or the system
// runs its recovery container; tested in that order.
std::string choose_client(const copy_request &req) {
    if (!req.use_netns) {
        std::string tool = fetra::tool_path("quen_scp");
        if (fetra::file_exists(tool) && is_lxc_recovery() == 0) return tool;
    }
    return "scp";
}

// The two operands in the direction's order.
void add_operands(command &cmd, const scp_call &call) {
    std::string remote = fetra::scp_remote_operand(call.req, call.ip_version);
    if (call.dir == direction::get) cmd.add(std::move(remote)).add(call.req.local_path);
    else cmd.add(call.req.local_path).add(std::move(remote));
}

int password_path(const scp_call &call, const std::string &client) {
    const bool bind = call.srcif.valid == 1;
    command cmd;
    cmd.add(client);
    if (bind) cmd.add("-o").add(std::string("BindAddress=") + call.srcif.name);
    add_operands(cmd, call);
    const std::vector<std::string> &w = cmd.words;
    const std::size_t first = bind ? 3 : 1;  // the local path and the remote operand

    if (call.dir == direction::put &&
        (validate_command_string(w[first].c_str()) != 1 || validate_command_string(w[first + 1].c_str()) != 1))
        return -1;
    if (!fetra::within_limit(cmd.text(), fetra::kScpCommandLimit)) return refusal_result(route::password, call.dir);

    if (call.req.debug) {
        // The traces name the words in the vector's order: the download's remote operand after
        // "src", the upload's local path.
        std::string line = "Command:" + w[0];
        if (bind) line += (call.dir == direction::get ? " ssh " : " ") + w[1] + " bindaddress " + w[2];
        line += " src " + w[first] + " dst " + w[first + 1] + "\n";
        std::fputs(fetra::mask_secret(line, g_terminal_password).c_str(), stdout);
        std::printf("Password:%s \n", fetra::kPasswordMask);
    }

    std::vector<char *> argv;
    for (const std::string &word : w) argv.push_back(const_cast<char *>(word.c_str()));
    argv.push_back(nullptr);
    fetra::flush_output();
    return invoke_with_term_and_feed_password(argv.data(), g_terminal_password);
}

int shell_path(const scp_call &call, const std::string &client) {
    const copy_request &req = call.req;
    command cmd;
    bool fits = true;
    if (req.use_netns) {
        command prefix{{"sudo", "ip", "netns", "exec", fetra::or_empty(req.vrf)}};
        // A cut VRF name would run the client in another namespace.
        fits = fetra::within_limit(prefix.text(), kPrefixLimit);
        cmd.add(prefix);
    }
    cmd.add(client);
    if (call.srcif.valid == 1) cmd.add("-o").add(std::string("BindAddress=") + call.srcif.name);
    else if (req.recursive) cmd.add("-r");
    add_operands(cmd, call);

    if (req.debug) std::printf("Command:%s\n", cmd.trace(g_terminal_password).c_str());
    const int status =
        fits && fetra::within_limit(cmd.text(), fetra::kScpCommandLimit) ? run_validated_command(cmd) : -1;
    if (status == 0) return 0;
    std::fputs("\n", stdout);
    return status == -1 ? COPY_ERR_NO_SHELL : COPY_ERR_FAILED;
}

int scp_transfer(const copy_request *req, direction dir, const compact_context *compaction) {
    return fetra::guarded(kAllocMessage, [&] {
        if (fetra::missing_parameter(req)) return COPY_ERR_FAILED;
        const route r = route_of(*req, dir);
        scp_call call{*req, dir};
        call.ip_version = fetra::query_ip_version(req->server, req->debug);
        fetra::operand_rules rules;
        rules.local_path_may_name_host = true;
        rules.vrf_in_prefix = r == route::shell && req->use_netns;
        if (!fetra::operands_acceptable(*req, call.ip_version, rules)) return refusal_result(r, dir);
        if (dir == direction::get && req->debug) std::puts("In fetra_scp_get function");
        bool shortcut_taken = false;
        if (int rc = fetra::select_routing_context(req, fetra::routing_variant::scp, &call.srcif, &shortcut_taken))
            return rc;

        if (r == route::compaction) return fetra::scp_compact(*req, compaction, call.ip_version, call.srcif);
        const std::string client = choose_client(*req);
        return r == route::password ? password_path(call, client) : shell_path(call, client);
    });
}

} // namespace

extern "C" {

FETRA_API int fetra_scp_get(const copy_request *req, const compact_context *ctx) {
    return scp_transfer(req, direction::get, ctx);
}

FETRA_API int fetra_scp_put(const copy_request *req) { return scp_transfer(req, direction::put, nullptr); }

}
