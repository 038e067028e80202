// The encodings of texts that reach a server or a client inside another text: a URL's parts,
// and HTTP's Basic credentials.
#pragma once

#include <string>
#include <string_view>

namespace fetra {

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
