// What fetra asks the platform's network libraries after a failed copy, to say why in a line of
// its own where the library's messages do not (or only with --debug). They are found where
// libfetra.so finds them.
#pragma once

#include <cstdint>
#include <string>

namespace fetra_cli {

// "fetra: the platform knows no VRF named 'X'", or "" when it knows it (or cannot be asked).
std::string unknown_vrf_line(const std::string &vrf);

// Why the interface cannot carry a copy to server (unknown, down, no address of the server's
// IP version, in no VRF), or "" when none of these holds.
std::string source_interface_line(uint32_t ifindex, const std::string &server);

} // namespace fetra_cli
