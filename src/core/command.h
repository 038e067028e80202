// A client's command: an ordered list of words, each one argument.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace fetra {

struct command {
    std::vector<std::string> words;
    // Per word, whether a decision of the library's own added it (a time limit, a protocol
    // rule) rather than the request's composition; missing entries are false.
    std::vector<bool> decided = {};

    command &add(std::string word) {
        words.push_back(std::move(word));
        return *this;
    }
    command &add(const command &more) {
        if (!more.decided.empty()) {
            decided.resize(words.size());
            decided.insert(decided.end(), more.decided.begin(), more.decided.end());
        }
        words.insert(words.end(), more.words.begin(), more.words.end());
        return *this;
    }
    // These words, each marked as a decision's.
    command &as_decided() {
        decided.assign(words.size(), true);
        return *this;
    }
    // The words joined by single blanks: what the check and the traces see.
    std::string text() const;
    // text() without the words that decisions added: what the limits judge.
    std::string requested_text() const;
    // text() with every occurrence of the password replaced by kPasswordMask.
    std::string trace(const char *password) const;
};

// The words of a null-terminated argument vector.
command command_of(char *const argv[]);

inline constexpr const char *kPasswordMask = "********";

// Every occurrence of secret in text replaced by the mask; an empty or null secret masks nothing.
std::string mask_secret(std::string text, const char *secret);

// The text of a null or absent value: "".
inline const char *or_empty(const char *s) { return s ? s : ""; }


} // namespace fetra
