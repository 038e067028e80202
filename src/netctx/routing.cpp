#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/client_env.h"
#include "netctx/netctx.h"
#include "netctx/platform_library.h"
#include "platform_netlibs.h"
#include "uriparse.h"

namespace fetra {

namespace {

// The context id of a VRF name; 0 when the platform knows none, lacks a function or cannot be
// opened (*opened tells the last apart).
uint32_t context_of_vrf(const char *vrf_name, const routing_rules &rules, bool *opened) {
    platform_library lib("libvrfctx.so");
    *opened = lib.is_open();
    if (!lib.is_open()) return 0;
    auto init = FETRA_LOOKUP(lib, vrfctx_api_init);
    auto query = FETRA_LOOKUP(lib, vrfctx_get_context_id);
    bool ran = !lib.pending_error() && init && query;
    uint32_t id = 0;
    if (ran) {
        init();
        id = query(vrf_name);
    }
    if (ran || !rules.close_only_after_query) {
        auto close = FETRA_LOOKUP(lib, vrfctx_api_close);
        if (!lib.pending_error() && close) close();
    }
    return id;
}

} // namespace

int query_ip_version(const char *server, bool debug) {
    int version = 0;
    int status = uriparse_ipversion_get(server, &version);
    if (debug) std::printf("uriparse status:0x%x, ip_version:%d\n", static_cast<unsigned>(status),
                           version);
    return version;
}

int lookup_session_source_interface(source_interface *srcif, const char *vrf_name, int32_t app,
                                    bool debug) {
    char name[sizeof srcif->name] = {};
    bool found = false;
    {
        platform_library lib("libsrcif.so");
        if (!lib.is_open()) {
            if (debug) std::fputs("\n Failed to open libsrcif  library\n", stderr);
            return 1;
        }
        auto partition_get = FETRA_LOOKUP(lib, srcif_partition_get);
        auto lookup = FETRA_LOOKUP(lib, srcif_lookup);
        if (!lib.pending_error() && partition_get && lookup) {
            uint32_t partition = partition_get() & 0xffffu;
            // A name the platform did not terminate within the field is no name.
            found = lookup(partition, vrf_name, name, app) == 0 &&
                    std::memchr(name, 0, sizeof name) != nullptr;
        }
    }
    if (!found) {
        if (debug)
            std::fprintf(stderr, "\n Configuration not found for the session vrf %s\n", vrf_name);
        return 1;
    }
    std::memcpy(srcif->name, name, sizeof name);
    srcif->valid = 1;
    return 0;
}

int select_routing_context(const copy_request *req, const routing_rules &rules,
                           source_interface *srcif, bool *shortcut_taken) {
    uint32_t context_id = 0;
    *shortcut_taken = false;

    if (rules.source_interface && req->src_ifindex != 0) {
        int r = resolve_source_interface(srcif, &context_id, req);
        if (r != 0) return r;
    } else {
        const char *vrf_name = req->vrf;
        if (!vrf_name || !*vrf_name) {
            if (const char *current = client_getenv("QUEN_CONTEXT")) {
                // The HTTP variants publish in QUEN_CONTEXT itself, which already holds it.
                if (std::strcmp(rules.published, "QUEN_CONTEXT") != 0 &&
                    publish_to_clients(rules.published, current) != 0)
                    return COPY_ERR_FAILED;
                *shortcut_taken = true;
                return 0;
            }
            vrf_name = "default";
        }
        // The session lookup is given the whole name: a cut one would be another VRF's.
        bool opened = false;
        context_id = context_of_vrf(vrf_name, rules, &opened);
        if (opened && context_id == 0) {
            std::fprintf(stderr, rules.bad_context, vrf_name);
            return COPY_ERR_FAILED;
        }
        if (rules.source_interface) lookup_session_source_interface(srcif, vrf_name, rules.app,
                                                                  req->debug);
    }

    if (context_id != 0) {
        // Whole: a cut id would name another routing context.
        char text[sizeof "4294967295"];
        std::snprintf(text, sizeof text, "%u", static_cast<unsigned>(context_id));
        if (publish_to_clients(rules.published, text) != 0) return COPY_ERR_FAILED;
    }
    return 0;
}

} // namespace fetra
