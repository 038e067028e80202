// Where the platform tools and the stock FTP client live. Fixed in the product; a plain Linux
// build points them at the installed stand-ins, and the test build at fixtures.
#pragma once

#include <string>

#ifndef FETRA_TOOLS_DIR
#define FETRA_TOOLS_DIR "/tolv/bin"
#endif
#ifndef FETRA_STOCK_FTP
#define FETRA_STOCK_FTP "/usr/bin/ftp"
#endif

namespace fetra {

// The path of a platform tool by its name, e.g. tool_path("quen-tftp").
std::string tool_path(const char *name);
std::string stock_ftp_path();

// An existence test, not a permission test.
bool file_exists(const std::string &path);

} // namespace fetra
