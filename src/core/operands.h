// The request's operands, checked once for every transfer that composes user@host, operands
// or URLs from them: a value must never change which host a command reaches, which side of a
// copy a path names, or be taken by a client for one of its options.
#pragma once

#include <string>
#include <string_view>

#include "core/refusal.h"
#include "fetra.h"

namespace fetra {

// What a transfer makes of the values beyond user@host, which every caller composes.
struct operand_rules {
    // scp takes a local path with a ':' before its first '/' for a remote operand.
    bool local_path_may_name_host = false;
    // The remote path follows the host in a URL: without a leading '/' it would run on into it.
    bool remote_path_absolute = false;
    // vrf becomes a word of the namespace prefix ("sudo ip netns exec VRF").
    bool vrf_in_prefix = false;
};

// Why req's user, server, local_path, remote_path (and vrf, where it becomes a prefix word)
// may not be composed as given, or nothing: a leading_dash (user, server, local_path,
// remote_path) or a forbidden_character. Null texts are the caller's to refuse first; here they
// count as empty.
found operand_refusal(const copy_request &req, int ip_version, const operand_rules &rules = {});

// text with every byte but letters, digits and "-._~" written as %XX: a URL's user name or
// password that reaches the server whole, whatever it holds.
std::string percent_encode(std::string_view text);

// A URL's path (and query) as curl takes it: the bytes it refuses raw (blank, control
// characters) and every byte above 127 written as %XX, everything else, "?", "#" and "%"
// included, as given.
std::string url_path_encode(std::string_view text);

// bytes in base64 (with padding): how HTTP's Basic scheme carries user:password, and so a form
// of the password that a client's diagnostics may show.
std::string base64_encode(std::string_view bytes);

} // namespace fetra
