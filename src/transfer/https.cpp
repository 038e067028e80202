// HTTPS in both directions with curl, through the guarded runner. The server's certificate is
// always verified against the client's trust store: no word that turns that off is ever given.
#include <string>

#include "fetra.h"
#include "transfer/http.h"

namespace fetra {
// The row of this protocol's routing context; named outside this file for the routing tests.
extern const routing_rules https_routing;
constexpr routing_rules https_routing{"QUEN_CONTEXT", "http: bad context %s\n", false, 0, false};
} // namespace fetra

namespace {

using fetra::direction;
using fetra::transfer_call;

int carry_out(transfer_call &call) {
    const copy_request &req = call.req;
    const fetra::ending ending{fetra::guarded_status};
    const fetra::url_credentials creds = fetra::compose_url_credentials(req);
    fetra::url_command cmd;
    bool tool = false;
    if (fetra::found r = fetra::begin_url_command(cmd, req, creds, &tool)) return fetra::refuse(*r, ending);
    const bool v6 = call.ip_version == 6;
    std::string host = fetra::url_host(req.server, v6, 0);
    // Only the IPv6 upload adds no "/": its remote path has one of its own.
    if (!(v6 && call.dir == direction::put)) host += "/";
    const fetra::url_word_forms url = fetra::url_forms("https://", creds.shown, host, req.remote_path);

    cmd.add("-f").add(fetra::protocol_words("=https"));
    if (call.dir == direction::get) {
        cmd.add(fetra::redirect_words("=https")).add(fetra::time_limit_words()).add("-#");
        if (v6) cmd.add("-6");
        fetra::landing arrival(req.local_path, req.remote_path);
        cmd.add(url);
        return fetra::execute_download(call, arrival, [&](const std::string &local) {
            fetra::url_command words = cmd;
            words.add("-o").add(local);
            return fetra::checked_url_plan(words, req.password);
        }, ending);
    }
    cmd.add(fetra::time_limit_words());
    if (!v6) {
        // The file's content is sent, as in the HTTP upload: a form holding only the path
        // would report a copy as done while nothing was copied.
        cmd.add("-F").add(fetra::upload_form_word(req.local_path)).add(url);
    } else {
        cmd.add("-6").add("-#").add("-F").add(fetra::upload_form_word(req.local_path));
        cmd.add("--url").add(url);
    }
    // The server's answer decides, as for the HTTP upload: a redirect or a 204 stored nothing.
    fetra::plan p = fetra::checked_url_plan(cmd, req.password);
    return fetra::run_upload(call, p, cmd.shown.requested_text(), std::nullopt);
}

fetra::operand_rules rules(const transfer_call &call) {
    return {.remote_path_absolute = call.dir == direction::put && call.ip_version == 6,
            .vrf_in_prefix = call.req.use_netns};
}
// What every refusal gives, in both directions: the guarded runner's -1; a refusal met while
// composing ends through that runner's end itself, its line included.
int refused(const transfer_call &) { return COPY_ERR_NO_SHELL; }

constexpr fetra::protocol kHttps = fetra::checked({
    .alloc_message = fetra::kAllocMessage, .ip_version = true, .routing_context = true,
    .routing = fetra::https_routing, .rules = rules, .refused = refused, .carry_out = carry_out});

} // namespace

// C linkage from fetra.h.
FETRA_API int fetra_https_get(const copy_request *req) { return fetra::run_transfer(kHttps, req, direction::get); }

FETRA_API int fetra_https_put(const copy_request *req) { return fetra::run_transfer(kHttps, req, direction::put); }

