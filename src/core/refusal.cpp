#include "core/refusal.h"

#include <cstdio>
#include <cstring>

namespace fetra {

namespace {
constexpr const char *kShellCharacters = "$%&!~`)(<>|";
}

void report(const refusal &r) {
    switch (r.what) {
    case refusal::missing_parameter: std::fputs("Error: Missing parameter.\n", stdout); return;
    case refusal::leading_dash: std::fputs("Error: Parameter must not begin with '-'.\n", stdout); return;
    case refusal::forbidden_character:
        std::fputs("Error: Parameter holds a character it must not hold.\n", stdout);
        return;
    case refusal::too_long: std::printf("Error: Command exceeds %d characters.\n", static_cast<int>(r.limit)); return;
    case refusal::line_break: std::fputs("Error: Path contains a line break.\n", stdout); return;
    case refusal::names_no_file: std::fputs("Error: Remote path names no file.\n", stdout); return;
    case refusal::semicolon: std::fputs("Invalid character ';' in parameter\n", stdout); return;
    case refusal::shell_character:
        std::printf("Parameter contains one or more invalid characters (%s)\n", kShellCharacters);
        return;
    case refusal::overlapping_call: std::fputs("Error: Another copy is in progress.\n", stdout); return;
    }
}

found missing_parameter(const copy_request *req, bool download) {
    // A download with an empty local path has no place to land: it would fetch the whole file
    // before failing.
    if (req && req->server && req->local_path && req->remote_path && !(download && !*req->local_path))
        return std::nullopt;
    return refusal{refusal::missing_parameter};
}

found exceeds(const std::string &text, std::size_t limit) {
    if (text.size() <= limit) return std::nullopt;
    return refusal{refusal::too_long, limit};
}

found begins_with_dash(const char *value) {
    if (!value || value[0] != '-') return std::nullopt;
    return refusal{refusal::leading_dash};
}

found line_break_in(const std::string &path) {
    // A carriage return counts too: no client's line reader should get to decide about it.
    if (path.find_first_of("\n\r") == std::string::npos) return std::nullopt;
    return refusal{refusal::line_break};
}

found shell_characters_in(const char *text) {
    if (!text) text = "";
    if (std::strchr(text, ';')) return refusal{refusal::semicolon};
    if (std::strpbrk(text, kShellCharacters)) return refusal{refusal::shell_character};
    return std::nullopt;
}

} // namespace fetra
