// Why a request is refused before anything runs. The checks return what they found; one place
// prints it, and the caller gives its path's result.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "fetra.h"

namespace fetra {

struct refusal {
    enum kind {
        missing_parameter,    // "Error: Missing parameter.\n"
        leading_dash,         // "Error: Parameter must not begin with '-'.\n"
        forbidden_character,  // "Error: Parameter holds a character it must not hold.\n"
        too_long,             // "Error: Command exceeds %d characters.\n", limit in place of %d
        line_break,           // "Error: Path contains a line break.\n"
        names_no_file,        // "Error: Remote path names no file.\n"
        semicolon,            // the character check: "Invalid character ';' in parameter\n"
        shell_character,      // the character check: "Parameter contains one or more invalid characters (...)\n"
        overlapping_call,     // "Error: Another copy is in progress.\n"
    } what;
    std::size_t limit = 0;
};
// A refusal, or none. A function that may refuse returns one, and a caller that drops it would
// run what was refused: the compiler says so.
struct [[nodiscard]] found : std::optional<refusal> {
    using std::optional<refusal>::optional;
};

// Prints r's message on standard output.
void report(const refusal &r);
// Prints r's message, then gives result(): the one way a refusal ends a call. The result is
// asked for only once the message is out, since a path's end may print a line of its own.
template <class Result> int refuse_then(const refusal &r, Result &&result) {
    report(r);
    return result();
}
// r reported, then result.
inline int refuse(const refusal &r, int result) {
    return refuse_then(r, [result] { return result; });
}

// A request that the caller left null, or whose server, local path or remote path is null, or
// a download's empty local path.
found missing_parameter(const copy_request *req, bool download = false);

// A text longer than limit: a cut command could name another file, host or routing context,
// so nothing is ever cut.
found exceeds(const std::string &text, std::size_t limit);

// A value that a client would take for one of its options.
found begins_with_dash(const char *value);

// A line feed or carriage return: it cannot be written into a line of a batch.
found line_break_in(const std::string &path);

// The character check: ';' or any of "$%&!~`)(<>|", which a shell would act on.
found shell_characters_in(const char *text);

} // namespace fetra
