// Checking a copy's digest: a download is put in place only when its bytes match the digest
// the user gave, an upload is sent only when the local file does.
#pragma once

#include <optional>
#include <string>

#include "core/landing.h"

namespace fetra_cli {

enum class digest_kind { sha256, sha512 };

struct expected_digest {
    digest_kind kind = digest_kind::sha256;
    std::string hex;  // lower case
};

// "SHA-256" or "SHA-512".
const char *digest_name(digest_kind kind);

// hex as the digest of kind: 64 or 128 hexadecimal digits, either case. nullopt, with why in
// *error, for anything else.
std::optional<expected_digest> parse_digest(digest_kind kind, const std::string &hex, std::string *error);

// The digest of the file at path in lower-case hex; nullopt, with why in *error, when it cannot
// be read.
std::optional<std::string> file_digest(digest_kind kind, const std::string &path, std::string *error);

// Whether the file at path has the digest expected; on a mismatch (or a file that cannot be
// read) prints why on standard error, both digests named.
bool digest_matches(const expected_digest &expected, const std::string &path);

// A verified download's landing, the library's own: the copy writes the file of a private
// directory beside the destination (the library writes in place what is already staged), and
// only a matching digest puts it in place, as the library would; otherwise, and however the
// copy ends, the private directory is removed.
class verified_landing {
  public:
    verified_landing(const std::string &destination, const std::string &remote_path);
    verified_landing(const verified_landing &) = delete;
    verified_landing &operator=(const verified_landing &) = delete;

    // false when no new file can be made for the destination (*error says why).
    bool ready(std::string *error);
    // The path the copy is to write.
    std::string path() const { return landing_.staged_path(); }
    // After a copy that succeeded: 0 when the digest matched and the file is in place; 1 after
    // printing why when it did not (the destination is as it was).
    int finish(const expected_digest &expected);

  private:
    fetra::landing landing_;
};

} // namespace fetra_cli
