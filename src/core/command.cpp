/*
 * Joins a command's words without quoting, so the text cannot always be split back into the same
 * words; masking works on that joined text.
 */
#include "core/command.h"

#include <cstdio>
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

bool within_limit(const std::string &text, std::size_t limit) {
    if (text.size() <= limit) return true;
    std::printf("Error: Command exceeds %d characters.\n", static_cast<int>(limit));
    return false;
}

} // namespace fetra
