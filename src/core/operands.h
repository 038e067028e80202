// The request's operands, checked once for every transfer that composes user@host, operands
// or URLs from them: a value must never change which host a command reaches, which side of a
// copy a path names, or be taken by a client for one of its options.
#pragma once

#include "core/refusal.h"
#include "fetra.h"

namespace fetra {

// What a transfer makes of the values: by default, user@host, operands or URLs composed from
// them, whose checks then apply; rules of their own for what it composes beyond.
struct operand_rules {
    // scp takes a local path with a ':' before its first '/' for a remote operand.
    bool local_path_may_name_host = false;
    // The remote path follows the host in a URL: without a leading '/' it would run on into it.
    bool remote_path_absolute = false;
    // vrf becomes a word of the namespace prefix ("sudo ip netns exec VRF").
    bool vrf_in_prefix = false;
    // false: each value reaches the client as a word of a fixed place that takes no option
    // (the TFTP and FTP clients), and nothing here applies.
    bool composed = true;
};

// Why req's user, server, local_path, remote_path (and vrf, where it becomes a prefix word)
// may not be composed as given, or nothing: a leading_dash (user, server, local_path,
// remote_path) or a forbidden_character. Null texts are the caller's to refuse first; here they
// count as empty.
found operand_refusal(const copy_request &req, int ip_version, const operand_rules &rules = {});

// The rules of a client that takes each value as it stands, in its place.
inline constexpr operand_rules kTakenAsGiven{.composed = false};

} // namespace fetra
