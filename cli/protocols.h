// The protocols fetra knows, one row each: the exported functions, what of the command line
// each takes, and its pieces of the help. The parser, the help texts and main read every
// difference between protocols from here, so that another protocol is another row.
#pragma once

#include <span>
#include <string>

#include "fetra.h"

namespace fetra_cli {

// What of the request a protocol reads beyond server, paths, vrf and debug.
enum uses : unsigned {
    use_user = 1u << 0,
    use_port = 1u << 1,
    use_interface = 1u << 2,
    use_recursive = 1u << 3,
    use_compact = 1u << 4,
    use_netns = 1u << 5,
    use_password = 1u << 6,
    use_ca_file = 1u << 7,
};

// Where a protocol takes the password from.
enum class password_use { none, request, held, argument };

// What becomes of the '/' that begins a URL's path, and whether --remote needs one.
enum class leading_slash {
    dropped,           // the path is relative to the server's directory
    home,              // kept; "/~/PATH" is relative to the user's home
    required,          // kept, and --remote must begin with it
    added_but_v6_put,  // dropped, as the transfer adds it; kept and required by a put to IPv6
};

// What a call takes beside the request, for the functions that take more.
struct call_extras {
    const compact_context *compaction = nullptr;
    const char *password = nullptr;  // password_use::argument
};
using transfer_call = int (*)(const copy_request *, const call_extras &);

struct protocol {
    const char *name;
    transfer_call get, put;
    unsigned get_uses = 0, put_uses = 0;
    password_use get_password = password_use::none, put_password = password_use::none;
    leading_slash slash = leading_slash::dropped;
    bool url_password = false;   // a password in the URL is taken
    bool url_text_path = false;  // the client reads the path as URL text: '?', '#' and '%' change it
    bool pattern_get = false;    // the client matches a download's remote path as a pattern
    bool local_colon = false;    // the client takes a local path with ':' before any '/' for a remote one
    const char *tool = nullptr;  // not null: a result above 0 is this tool's wait status
    // The help's pieces: the URL's form, how its path is read, an example.
    const char *url, *paths, *example;

    unsigned uses_of(bool put) const { return put ? put_uses : get_uses; }
    password_use password_of(bool put) const { return put ? put_password : get_password; }
    transfer_call call_of(bool put) const { return put ? this->put : get; }
};

std::span<const protocol> protocols();

// The row of a protocol's name; null for any other word.
const protocol *protocol_named(const std::string &name);

// "tftp, ftp, ...": every protocol's name.
std::string protocol_names();

} // namespace fetra_cli
