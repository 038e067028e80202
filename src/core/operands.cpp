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

namespace {
template <class Plain> std::string encode_unless(std::string_view text, Plain plain) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (plain(c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xf];
        }
    }
    return out;
}
} // namespace

std::string percent_encode(std::string_view text) {
    return encode_unless(text, [](unsigned char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
               c == '_' || c == '~';
    });
}

std::string url_path_encode(std::string_view text) {
    return encode_unless(text, [](unsigned char c) { return c > 0x20 && c < 0x7f; });
}

std::string base64_encode(std::string_view bytes) {
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8 |
                     static_cast<unsigned char>(bytes[i + 2]);
        out += digits[v >> 18];
        out += digits[(v >> 12) & 63];
        out += digits[(v >> 6) & 63];
        out += digits[v & 63];
    }
    if (i < bytes.size()) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += digits[v >> 18];
        out += digits[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? digits[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

} // namespace fetra
