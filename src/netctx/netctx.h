// The network context of a transfer: its server's IP version, its routing context (VRF) and
// its source interface, all learnt from the platform libraries.
// The diagnostics of this layer go to standard error, unlike every other message of the library:
// they are about the platform's libraries and lookups, not about the copy, and the shell keeps
// them apart from the copy's progress and outcome, which it shows (and scripts read) on standard
// output. The IP version's trace is the copy's own and goes with the others.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fetra.h"

namespace fetra {

// Application kinds of the session source interface lookup.
constexpr int32_t SRCAPP_HTTP = 4;
constexpr int32_t SRCAPP_SSH = 5;

// The source interface of one transfer call; all zero at the start of the call.
struct source_interface {
    uint32_t valid;  // 1: name holds the interface (after resolve_interface_address: send from
                     // its address); 0 otherwise
    char name[32];   // NUL-terminated; all zero when none
};

// How a protocol selects its routing context: a row of data in the protocol's own record.
struct routing_rules {
    const char *published;        // the variable the context id is published in
    const char *bad_context;      // printed, the VRF name in place of %s, when the VRF has no context
    bool source_interface;        // the source interface step: src_ifindex is read, and the
                                  // session's source interface looked up
    int32_t app;                  // application kind of the session lookup
    bool close_only_after_query;  // vrfctx_api_close only when the query ran
};

// The server's IP version (4 or 6; 0 when the parser wrote none), tracing the parser's answer
// as "uriparse status:0x%x, ip_version:%d\n" on standard output when debug is set.
int query_ip_version(const char *server, bool debug);

// Decides the transfer's routing context and publishes it in rules.published as the context
// id's whole decimal text; fills *srcif with the session or request's source interface where
// the rules take the source interface step. *shortcut_taken tells
// that the shell's current context (QUEN_CONTEXT) was taken as it stood. 0 to go on, or
// COPY_ERR_FAILED with nothing published.
int select_routing_context(const copy_request *req, const routing_rules &rules,
                           source_interface *srcif, bool *shortcut_taken);

// The source interface configured for the session of VRF vrf_name and application kind app:
// 0 with *srcif filled and valid 1, or 1 when none is configured or the platform library could
// not answer (*srcif untouched).
int lookup_session_source_interface(source_interface *srcif, const char *vrf_name, int32_t app,
                                    bool debug);

// The name of req->src_ifindex into *srcif (valid 1) and the context id of its VRF into
// *context_id: 0, or COPY_ERR_FAILED.
int resolve_source_interface(source_interface *srcif, uint32_t *context_id,
                             const copy_request *req);

// Large enough for the text of any IPv6 address; texts are held whole, never cut.
constexpr size_t address_text_size = 46;

// Whether srcif->name is up and, for IP version 4 or 6, its address of that version into
// address_text (all zero on entry). Rewrites srcif->valid: 1 to send from address_text, 0 to
// give the client no source address (interface down, or no address of that version). With any
// other version an up interface keeps valid 1 and address_text stays empty. 0, or
// COPY_ERR_FAILED.
int resolve_interface_address(source_interface *srcif, int ip_version, bool debug,
                              char (&address_text)[address_text_size]);

} // namespace fetra
