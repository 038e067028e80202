// SFTP in both directions: with a held password the client runs on a pseudo-terminal and the
// dialogue answers its prompt; otherwise the batch runner feeds it its commands on a pipe and
// the client asks the user at the terminal for whatever it needs.
#include <cstdio>
#include <fcntl.h>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/paths.h"
#include "core/prefix.h"
#include "core/spawn.h"
#include "core/unique_fd.h"
#include "fetra.h"
#include "proc/batch.h"
#include "transfer/course.h"
#include "transfer/ssh.h"

namespace fetra {
// The row of this protocol's routing context; named outside this file for the routing tests.
extern const routing_rules sftp_routing;
constexpr routing_rules sftp_routing{"QUEN_SSH_VRFID", "sftp: bad context %s\n", true, SRCAPP_SSH, true};
} // namespace fetra

namespace {

using fetra::command;
using fetra::direction;
using fetra::transfer_call;

// The "get" line that sftp makes of its command-line operands.
constexpr std::size_t kGetLineLimit = 2047;

// The test is on the pointer alone: an empty held password still takes the dialogue.
bool password_path() { return g_terminal_password != nullptr; }

// Whether the stock client runs behind "sudo ip netns exec VRF". The upload's password path
// does so whatever use_netns says, but never with an empty VRF name: `ip netns exec ""` cannot
// succeed, and without a name the client belongs outside any namespace.
bool behind_namespace(const transfer_call &call) {
    if (call.platform_tool) return false;
    if (!password_path()) return call.req.use_netns;
    return call.dir == direction::put && *fetra::or_empty(call.req.vrf);
}

// The client, once per call: the platform tool unless the stock client is asked for, else sftp,
// behind the namespace prefix where it runs in the VRF's namespace. sudo must not ask for its
// own password on the pseudo-terminal: it would be given the server's. On the batch path the
// user answers sudo at the terminal.
void route(transfer_call &call) {
    const std::string tool = fetra::tool_path("quen_sftp");
    call.platform_tool = !call.req.use_netns && fetra::file_exists(tool);
    if (call.platform_tool) {
        call.client.add(tool);
        return;
    }
    if (behind_namespace(call))
        call.client_refused = fetra::add_namespace_prefix(
            call.client, call.req.vrf, password_path() ? fetra::sudo_asks::never : fetra::sudo_asks::at_terminal);
    call.client.add("sftp");
}

fetra::operand_rules rules(const transfer_call &call) { return {.vrf_in_prefix = behind_namespace(call)}; }

// What every refusal gives, on each of the paths: none of them runs the character check.
int refused(const transfer_call &) { return COPY_ERR_FAILED; }

// Where a batch is written, paths without a line break.
fetra::found checks(const transfer_call &call) {
    const bool writes_batch = !password_path() || call.dir == direction::put;
    return writes_batch ? fetra::line_break_in_paths(call.req.local_path, call.req.remote_path) : std::nullopt;
}

// "-r" for a recursive request (it makes sftp's put and get recursive, its command-line get
// too), then the limits on a silent server.
void add_last_options(command &cmd, const transfer_call &call) {
    if (call.req.recursive) cmd.add("-r");
    fetra::add_ssh_time_limits(cmd);
}

// user@server, or user@[server] and so on for IP version 6.
std::string host_word(const transfer_call &call) {
    const bool v6 = call.ip_version == 6;
    return std::string(fetra::or_empty(call.req.user)) + (v6 ? "@[" : "@") + call.req.server + (v6 ? "]" : "");
}

// sftp splices the path of its remote operand and its local operand unquoted into a "get"
// command of its batch language, so a blank would split them, a '#' end them and a '*' fetch
// every file it matches. Quoted, they stay literal; an absolute path keeps its leading '/'
// outside the quotes, as sftp prefixes any other path with its working directory.
std::string spliced_path(const std::string &path) {
    if (path.empty() || path[0] != '/') return fetra::sftp_batch_quote(path);
    std::string spliced = "/";
    spliced += fetra::sftp_batch_quote(path.substr(1));
    return spliced;
}

int dialogue(const transfer_call &call, fetra::plan &p, const std::string &trace_line) {
    p.trace = fetra::dialogue_trace(trace_line);
    p.how = fetra::answered{g_terminal_password};
    return fetra::execute(call, p, {fetra::as_status, refused(call)});
}

int password_put(const transfer_call &call) {
    const copy_request &req = call.req;
    fetra::plan p;
    p.cmd.add(call.client);
    p.cmd.add("-o");
    if (fetra::binds(call)) p.cmd.add(fetra::bind_address_word(call)).add("-o");
    p.cmd.add("BatchMode=no").add("-b");

    // "/tmp/batchfile.<pid>", followed by the options after the others
    char batch_path[40];
    std::snprintf(batch_path, sizeof batch_path, "/tmp/batchfile.%d", static_cast<int>(getpid()));
    fetra::private_file batch(batch_path);
    const std::string line = std::string("put ") + fetra::sftp_batch_quote(req.local_path) + " " +
                             fetra::sftp_batch_quote(req.remote_path) + "\n";
    if (!batch.write(line.data(), line.size())) {
        std::puts("Error: Unable to open sftp batchfile.");
        return COPY_ERR_FAILED;
    }
    batch.close();
    p.cmd.add(batch.path());
    add_last_options(p.cmd, call);
    p.cmd.add(host_word(call));
    return dialogue(call, p, "Command: " + p.cmd.text() + "\n");
}

// Written in place (a tree, a device), sftp runs in the destination's directory on "./" and its
// last name, so that a cut still falls inside that directory. The word, and the directory's
// descriptor in *dir; the path as given where it names no such pair.
std::string in_place_word(const std::string &path, fetra::unique_fd *dir) {
    const std::size_t end = path.find_last_not_of('/');
    if (end == std::string::npos) return path;
    const std::size_t slash = path.rfind('/', end);
    const std::string name = path.substr(slash == std::string::npos ? 0 : slash + 1, end - (slash == std::string::npos ? 0 : slash + 1) + 1);
    if (name == "." || name == "..") return path;
    const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    dir->reset(open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return *dir ? "./" + name : path;
}

// sftp runs in the private directory and writes NAME there: whatever its line's cut takes
// (it makes a relative remote path absolute before it cuts), it can write nowhere else.
int password_get(const transfer_call &call) {
    const copy_request &req = call.req;
    const bool bind = fetra::binds(call);
    // A single file lands whole or not at all; a tree is written as it comes.
    fetra::landing arrival(req.local_path, req.remote_path, !req.recursive);
    fetra::unique_fd parent;
    const std::string word = arrival.staged() ? arrival.client_word() : in_place_word(req.local_path, &parent);
    std::optional<fetra::scoped_client_directory> in_parent;
    if (parent) in_parent.emplace(parent.get());
    const std::string remote = spliced_path(req.remote_path);
    // sftp pastes both into one "get" line of its own, cutting what does not fit.
    const std::string get_line = "get " + remote + " " + spliced_path(word);
    return fetra::execute_download(call, arrival, [&](const std::string &staged_or_given) {
        const std::string &local = arrival.staged() ? staged_or_given : word;
        fetra::plan p;
        p.cmd.add(call.client);
        if (bind) p.cmd.add("-o").add(fetra::bind_address_word(call)).add("-o BatchMode=no");
        else p.cmd.add("-o").add("BatchMode=no");
        add_last_options(p.cmd, call);
        p.cmd.add(host_word(call) + ":" + remote).add(spliced_path(local));
        p.before_trace.push_back(fetra::length_check(get_line, kGetLineLimit));
        p.trace = fetra::dialogue_trace("Command:" + p.cmd.text() + (bind ? " \n" : "\n"));
        p.how = fetra::answered{g_terminal_password};
        return p;
    }, {fetra::as_status, refused(call)});
}

// The client's commands on a pipe: the user answers at the terminal whatever the client asks.
int batch_path(const transfer_call &call) {
    const copy_request &req = call.req;
    // The shell's own context gives the upload no source address. "-b" makes a failing
    // command fail the run; BatchMode=no before it leaves the login its prompt.
    command options;
    if ((call.dir == direction::get || !call.shortcut_taken) && fetra::binds(call))
        options.add("-o").add(fetra::bind_address_word(call));
    options.add("-o").add("BatchMode=no").add("-b").add("-");
    add_last_options(options, call);
    const std::string target = host_word(call);
    const auto compose = [&](const std::string &local) {
        fetra::plan p;
        p.cmd.add(call.client).add(options).add(target);
        // A cut target would reach another host.
        p.before_trace.push_back(fetra::length_check(target, fetra::kTextLimit));
        p.lead.push_back('\n');  // not operator=: a false -Wrestrict from g++ 12
        p.how = fetra::batched{call.dir == direction::put
                                   ? fetra::sftp_put_batch(nullptr, req.local_path, req.remote_path)
                                   : fetra::sftp_get_batch(call.platform_tool ? "progress" : nullptr, local,
                                                           req.remote_path, req.recursive),
                               req.debug};
        return p;
    };
    const fetra::ending end{fetra::as_status, refused(call)};
    if (call.dir == direction::put) return fetra::execute(call, compose(req.local_path), end);
    // A single file lands whole or not at all; a tree is written as it comes.
    fetra::landing arrival(req.local_path, req.remote_path, !req.recursive);
    return fetra::execute_download(call, arrival, compose, end);
}

int carry_out(transfer_call &call) {
    if (int rc = fetra::find_bind_address(call)) return rc;
    if (!password_path()) return batch_path(call);
    return call.dir == direction::put ? password_put(call) : password_get(call);
}

constexpr fetra::protocol kSftp = fetra::checked({
    .alloc_message = fetra::kAllocMessage, .ip_version = true, .routing_context = true,
    .route = route, .routing = fetra::sftp_routing, .rules = rules, .refused = refused, .checks = checks,
    .carry_out = carry_out});

} // namespace

// C linkage from fetra.h.
FETRA_API int fetra_sftp_get(const copy_request *req) { return fetra::run_transfer(kSftp, req, direction::get); }

FETRA_API int fetra_sftp_put(const copy_request *req) { return fetra::run_transfer(kSftp, req, direction::put); }

