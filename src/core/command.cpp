#include "core/command.h"

#include <cstring>

namespace fetra {

std::string command::text() const {
    std::string out;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i) out += ' ';
        out += words[i];
    }
    return out;
}

std::string command::requested_text() const {
    std::string out;
    bool first = true;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i < decided.size() && decided[i]) continue;
        if (!first) out += ' ';
        out += words[i];
        first = false;
    }
    return out;
}

command command_of(char *const argv[]) {
    command cmd;
    for (char *const *a = argv; a && *a; ++a) cmd.add(*a);
    return cmd;
}

std::string mask_secret(std::string text, const char *secret) {
    if (!secret || !*secret) return text;
    const std::size_t n = std::strlen(secret);
    // The search resumes past the inserted mask, so a secret such as "*" is not found again inside
    // it, which would loop forever.
    for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + std::strlen(kPasswordMask)))
        text.replace(at, n, kPasswordMask);
    return text;
}

std::string command::trace(const char *password) const { return mask_secret(text(), password); }

} // namespace fetra
