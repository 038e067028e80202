// The words that start a client inside a VRF's network namespace.
#pragma once

#include "core/command.h"
#include "core/refusal.h"

namespace fetra {

// never: "sudo -n", for a client on a pseudo-terminal, where a sudo that asked for its own
// password would be given the server's. at_terminal: the user answers sudo there.
enum class sudo_asks { at_terminal, never };

// "sudo" ["-n"] "ip" "netns" "exec" vrf appended to words, or why not: ip would take a name
// beginning with "-" for an option and one holding "/" for a path to another namespace, and a
// prefix over kTextLimit would be cut, running the client in another namespace. words is filled
// either way, so that a caller that reports the refusal later can still trace the command.
found add_namespace_prefix(command &words, const char *vrf, sudo_asks sudo = sudo_asks::at_terminal);

// vrf as a word of the namespace prefix would be another name than the one asked for.
bool vrf_misnames_namespace(const char *vrf);

} // namespace fetra
