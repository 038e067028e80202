// FTP in both directions. The client takes the whole transfer from its words: the platform
// tool, after the character check, with the VRF name or the source interface index; otherwise
// the stock client, unchecked and, when asked, inside the VRF's network namespace. The
// password is always the last word, added after the check and never traced.
#include <cstdio>
#include <cstring>
#include <string>

#include "core/paths.h"
#include "core/prefix.h"
#include "fetra.h"
#include "transfer/course.h"

namespace {

using fetra::direction;

// Direction number, server, user, local path, remote path, debug flag word and debug number:
// the leading words that both clients take; local is a download's local word.
void add_transfer_words(fetra::command &cmd, const fetra::transfer_call &call, const std::string &local) {
    const copy_request &req = call.req;
    cmd.add(call.dir == direction::put ? "1" : "0")
        .add(req.server)
        .add(fetra::or_empty(req.user))
        .add(local)
        .add(req.remote_path)
        .add(req.debug ? "-dn" : "-n")
        .add(req.debug ? "1" : "0");
}

// Traces the command without the password, then adds it as the last word: the whole text,
// password included, must stay within the limit (a cut password would fail the login, a cut
// command could name another file).
void finish(fetra::plan &p, const copy_request &req) {
    // The password is not among the words yet, but a user, a server or a path may hold its text.
    p.trace = fetra::trace_line("command_str=", p.cmd.trace(req.password));
    p.cmd.add(fetra::or_empty(req.password));
    p.after_trace.push_back(fetra::length_check(p.cmd.text(), fetra::kToolCommandLimit));
}

fetra::plan tool_plan(const fetra::transfer_call &call, const fetra::command &tool, const std::string &local) {
    const fetra::tool_context context = fetra::tool_context_words(call.req);
    fetra::plan p;
    p.cmd.add(tool);
    add_transfer_words(p.cmd, call, local);
    p.cmd.add(context.vrf).add(context.ifindex);
    p.after_trace.push_back(fetra::characters_check(p.cmd.text()));
    finish(p, call.req);
    return p;
}

fetra::plan stock_plan(const fetra::transfer_call &call, const fetra::command &prefix, const std::string &local) {
    fetra::plan p;
    p.cmd = prefix;
    p.lead.push_back('\n');  // not operator=: a false -Wrestrict from g++ 12
    p.cmd.add(fetra::stock_ftp_path());
    add_transfer_words(p.cmd, call, local);
    p.cmd.add("0");
    finish(p, call.req);
    return p;
}

// The clients answer a directory with its listing (or with nothing, for one that does not
// exist), which would replace the image.
fetra::found names_no_file(const char *remote_path) {
    const std::size_t n = std::strlen(remote_path);
    if (n != 0 && remote_path[n - 1] != '/') return std::nullopt;
    return fetra::refusal{fetra::refusal::names_no_file};
}

// The platform tool unless the stock client is asked for or the tool is missing.
void route(fetra::transfer_call &call) {
    const std::string tool = fetra::tool_path("ftp");
    call.platform_tool = !call.req.use_netns && fetra::file_exists(tool);
    if (call.platform_tool) call.client.add(tool);
}

// What every refusal gives on each route: the platform tool's -1, as its check's refusal has
// always been; the stock client, which runs no check, fails.
int refused(const fetra::transfer_call &call) { return call.platform_tool ? -1 : COPY_ERR_FAILED; }

fetra::found checks(const fetra::transfer_call &call) {
    return call.dir == direction::get ? names_no_file(call.req.remote_path) : std::nullopt;
}

int carry_out(fetra::transfer_call &call) {
    std::function<fetra::plan(const std::string &)> compose;
    const fetra::ending end{fetra::zero_or_failed, refused(call)};
    fetra::command prefix;
    if (call.platform_tool) {
        compose = [&](const std::string &local) { return tool_plan(call, call.client, local); };
    } else {
        if (call.req.use_netns)
            if (fetra::found r = fetra::add_namespace_prefix(prefix, call.req.vrf)) return fetra::refuse(*r, end);
        compose = [&](const std::string &local) { return stock_plan(call, prefix, local); };
    }
    if (call.dir == direction::put) return fetra::execute(call, compose(call.req.local_path), end);
    fetra::landing arrival(call.req.local_path, call.req.remote_path);
    return fetra::execute_download(call, arrival, compose, end);
}

// The clients take each value in its place, and select the routing context themselves.
constexpr fetra::protocol kFtp = fetra::checked({
    .ip_version = false, .routing_context = false, .route = route, .rules = fetra::taken_as_given,
    .refused = refused, .checks = checks, .carry_out = carry_out});

} // namespace

// C linkage from fetra.h.
FETRA_API int fetra_ftp_put(const copy_request *req) { return fetra::run_transfer(kFtp, req, direction::put); }

FETRA_API int fetra_ftp_get(const copy_request *req) { return fetra::run_transfer(kFtp, req, direction::get); }

