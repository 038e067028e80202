// The fixed sizes that bound what the library hands its clients.
#pragma once

#include <cstddef>

namespace fetra {

// These sizes are the platform's, not derived from anything here: they are what each kind of
// command has always been held to on the switch, and the shell's users know them. A request
// whose text would exceed one is refused before anything runs, never cut: a cut text could
// name another file, reach another host or run in another routing context.

// The command text of the TFTP and FTP platform tools and of the stock FTP client.
inline constexpr std::size_t kToolCommandLimit = 382;
// The command text of SCP and of HTTP and HTTPS.
inline constexpr std::size_t kCommandLimit = 511;
// A namespace prefix, a credential text, a target word.
inline constexpr std::size_t kTextLimit = 255;

} // namespace fetra
