#include "core/operands.h"

#include <cstring>

#include "core/command.h"
#include "core/prefix.h"

namespace fetra {

namespace {

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

// A blank, a control character or one of the bytes in refused.
bool holds_any(const char *text, const char *refused) {
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; ++p)
        if (*p == ' ' || is_control(*p) || std::strchr(refused, *p)) return true;
    return false;
}

// scp splits user@host:path at the first ':' and takes any operand with a ':' before its first
// '/' for a remote one; "./host:x" is the user's way to name a local file so.
bool names_a_host(const char *path) {
    const char *colon = std::strchr(path, ':');
    const char *slash = std::strchr(path, '/');
    return colon && (!slash || colon < slash);
}

constexpr refusal kForbidden{refusal::forbidden_character};

} // namespace

found operand_refusal(const copy_request &req, int ip_version, const operand_rules &rules) {
    const char *user = or_empty(req.user), *server = or_empty(req.server);
    const char *local = or_empty(req.local_path), *remote = or_empty(req.remote_path);
    if (!rules.composed) return std::nullopt;
    // Each reaches its client as a word of its own, which the client would take for an option.
    for (const char *value : {user, server, local, remote})
        if (found r = begins_with_dash(value)) return r;
    // A bracket too: scp takes an operand that begins with '[' for a local path throughout.
    if (holds_any(user, "@:/[]")) return kForbidden;
    if (holds_any(server, ip_version == 6 ? "@/?#[]" : "@/?#[]:")) return kForbidden;
    if (rules.local_path_may_name_host && names_a_host(local)) return kForbidden;
    if (rules.remote_path_absolute && remote[0] != '/') return kForbidden;
    if (rules.vrf_in_prefix && vrf_misnames_namespace(req.vrf)) return kForbidden;
    return std::nullopt;
}

} // namespace fetra
