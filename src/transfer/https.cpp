// HTTPS in both directions with curl, through the guarded runner. The server's certificate is
// always verified against the client's trust store: no word that turns that off is ever given.
#include <cstdio>
#include <string>

#include "core/boundary.h"
#include "core/command.h"
#include "core/operands.h"
#include "fetra.h"
#include "netctx/netctx.h"
#include "transfer/http.h"

namespace {

enum class direction { get, put };

int https_run(const copy_request &req, direction dir, int ip_version) {
    const fetra::url_credentials creds = fetra::compose_url_credentials(req);
    fetra::url_command cmd;
    bool tool = false;
    int status = -1;
    if (fetra::within_limit(creds.shown, fetra::kHttpTextLimit) && fetra::add_http_client(cmd.shown, req, &tool)) {
        cmd.sent = cmd.shown;
        const bool v6 = ip_version == 6;
        std::string host = fetra::url_host(req.server, v6, 0);
        // Only the IPv6 upload adds no "/": its remote path has one of its own.
        if (!(v6 && dir == direction::put)) host += "/";
        host += req.remote_path;
        const std::string url_shown = "https://" + creds.shown + host, url_sent = "https://" + creds.sent + host;

        if (dir == direction::get) {
            cmd.add("-f").add("-#").add("-g");
            if (v6) cmd.add("-6");
            cmd.add(url_shown, url_sent).add("-o").add(req.local_path);
        } else if (!v6) {
            // The file's content is sent, as in the HTTP upload: a form holding only the path
            // would report a copy as done while nothing was copied.
            cmd.add("-f").add("-F").add(fetra::upload_form_word(req.local_path)).add(url_shown, url_sent);
        } else {
            cmd.add("-f").add("-6").add("-#").add("-g").add("-F").add(fetra::upload_form_word(req.local_path));
            cmd.add("--url").add(url_shown, url_sent);
        }

        if (req.debug) std::printf("Command:%s\n", fetra::masked(cmd.shown.text(), req.password).c_str());
        if (fetra::within_limit(cmd.shown.text(), fetra::kHttpCommandLimit)) status = fetra::run_checked_url_command(cmd);
    }
    if (status == 0) return 0;
    std::fputs("\n", stdout);
    return status == -1 ? COPY_ERR_NO_SHELL : COPY_ERR_FAILED;
}

int https_transfer(const copy_request *req, direction dir) {
    return fetra::guarded(fetra::kHttpAllocMessage, [&] {
        if (fetra::missing_parameter(req)) return COPY_ERR_FAILED;
        const int ip_version = fetra::query_ip_version(req->server, req->debug);
        fetra::operand_rules rules;
        rules.remote_path_absolute = dir == direction::put && ip_version == 6;
        rules.vrf_in_prefix = req->use_netns;
        if (!fetra::operands_acceptable(*req, ip_version, rules)) return COPY_ERR_NO_SHELL;

        fetra::source_interface unused{};
        bool shortcut_taken = false;
        if (int rc = fetra::select_routing_context(req, fetra::routing_variant::https, &unused, &shortcut_taken))
            return rc;
        return https_run(*req, dir, ip_version);
    });
}

} // namespace

extern "C" {

FETRA_API int fetra_https_get(const copy_request *req) { return https_transfer(req, direction::get); }

FETRA_API int fetra_https_put(const copy_request *req) { return https_transfer(req, direction::put); }

}
