// SCP in both directions: with a held password the client runs on a pseudo-terminal and the
// dialogue answers its prompt; otherwise the guarded runner starts it and the client asks the
// user at the terminal for whatever it needs.
#include <string>

#include "core/paths.h"
#include "core/prefix.h"
#include "fetra.h"
#include "qarv_util.h"
#include "transfer/course.h"
#include "transfer/ssh.h"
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

namespace fetra {
// The row of this protocol's routing context; named outside this file for the routing tests.
extern const routing_rules scp_routing;
constexpr routing_rules scp_routing{"QUEN_SSH_VRFID", "scp: bad context %s\n", true, SRCAPP_SSH, false};
} // namespace fetra

namespace {

using fetra::command;
using fetra::direction;
using fetra::transfer_call;

enum class route { password, shell, compaction };

route route_of(const transfer_call &call) {
    const copy_request &req = call.req;
    if (g_terminal_password) {
        if (call.dir == direction::get) return route::password;
        // A recursive upload too: its client asks for the password like any other.
        if (req.user && *req.user) return route::password;
    }
    return call.dir == direction::get && req.compact ? route::compaction : route::shell;
}

// What a command that is refused before it runs returns on each route.
int refused(const transfer_call &call) {
    const route r = route_of(call);
    if (r == route::shell) return COPY_ERR_NO_SHELL;
    if (r == route::password && call.dir == direction::put) return -1;
    return COPY_ERR_FAILED;
}

fetra::operand_rules rules(const transfer_call &call) {
    return {.local_path_may_name_host = true, .vrf_in_prefix = route_of(call) == route::shell && call.req.use_netns};
}

const char *announce(const transfer_call &call) {
    return call.dir == direction::get ? "In fetra_scp_get function" : nullptr;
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

// The options after the client: the source interface's address, "-r" for a recursive request
// (with a source interface too), and the limits on a silent server.
void add_options(command &cmd, const transfer_call &call) {
    if (fetra::binds(call)) cmd.add("-o").add(fetra::bind_address_word(call));
    if (call.req.recursive) cmd.add("-r");
    fetra::add_ssh_time_limits(cmd);
}

// The two operands in the direction's order, local the download's local word.
void add_operands(command &cmd, const transfer_call &call, const std::string &local) {
    std::string remote = fetra::scp_remote_operand(call.req, call.ip_version);
    if (call.dir == direction::get) cmd.add(std::move(remote)).add(local);
    else cmd.add(call.req.local_path).add(std::move(remote));
}

fetra::plan password_plan(const transfer_call &call, const std::string &client, const std::string &local) {
    const bool bind = fetra::binds(call);
    fetra::plan p;
    p.cmd.add(client);
    add_options(p.cmd, call);
    add_operands(p.cmd, call, local);
    const std::vector<std::string> &w = p.cmd.words;
    const std::size_t first = w.size() - 2;  // the local path and the remote operand

    if (call.dir == direction::put)
        p.before_trace = {fetra::characters_check(w[first]), fetra::characters_check(w[first + 1])};
    p.before_trace.push_back(fetra::length_check(p.cmd.requested_text(), fetra::kCommandLimit));
    // The traces name the words in the vector's order: the download's remote operand after
    // "src", the upload's local path.
    std::string line = "Command:" + w[0];
    if (bind) line += (call.dir == direction::get ? " ssh " : " ") + w[1] + " bindaddress " + w[2];
    line += " src " + w[first] + " dst " + w[first + 1] + "\n";
    p.trace = fetra::dialogue_trace(line);
    p.how = fetra::answered{g_terminal_password};
    return p;
}

fetra::plan shell_plan(const transfer_call &call, const std::string &client, const std::string &local) {
    const copy_request &req = call.req;
    fetra::plan p;
    // Reported at once; the command is still traced before it is refused.
    if (req.use_netns && (p.pending = fetra::add_namespace_prefix(p.cmd, req.vrf))) fetra::report(*p.pending);
    p.cmd.add(client);
    add_options(p.cmd, call);
    add_operands(p.cmd, call, local);

    p.trace = fetra::trace_line("Command:", p.cmd.trace(g_terminal_password));
    p.after_trace = {fetra::length_check(p.cmd.requested_text(), fetra::kCommandLimit),
                     fetra::characters_check(p.cmd.text())};
    return p;
}

int carry_out(transfer_call &call) {
    const route r = route_of(call);
    // The compaction's tool binds by the interface's name itself.
    if (r == route::compaction) return fetra::scp_compact(call);
    if (int rc = fetra::find_bind_address(call)) return rc;
    const std::string client = choose_client(call.req);
    const fetra::ending end = r == route::password
                                  ? fetra::ending{fetra::as_status, refused(call)}
                                  : fetra::ending{fetra::guarded_status};
    const auto compose = [&](const std::string &local) {
        return r == route::password ? password_plan(call, client, local) : shell_plan(call, client, local);
    };
    if (call.dir == direction::put) return fetra::execute(call, compose(call.req.local_path), end);
    // A single file lands whole or not at all; a tree is written as it comes.
    fetra::landing arrival(call.req.local_path, call.req.remote_path, !call.req.recursive);
    return fetra::execute_download(call, arrival, compose, end);
}

constexpr fetra::protocol kScp = fetra::checked({
    .alloc_message = fetra::kAllocMessage, .ip_version = true, .routing_context = true,
    .routing = fetra::scp_routing, .rules = rules, .refused = refused, .announce = announce, .carry_out = carry_out});

} // namespace

// C linkage from fetra.h.
FETRA_API int fetra_scp_get(const copy_request *req, const compact_context *ctx) {
    return fetra::run_transfer(kScp, req, direction::get, nullptr, ctx);
}

FETRA_API int fetra_scp_put(const copy_request *req) { return fetra::run_transfer(kScp, req, direction::put); }

