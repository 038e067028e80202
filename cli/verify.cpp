#include "verify.h"

#include <openssl/evp.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace fetra_cli {

namespace {

const EVP_MD *algorithm(digest_kind kind) { return kind == digest_kind::sha256 ? EVP_sha256() : EVP_sha512(); }

std::size_t hex_size(digest_kind kind) { return kind == digest_kind::sha256 ? 64 : 128; }

} // namespace

const char *digest_name(digest_kind kind) { return kind == digest_kind::sha256 ? "SHA-256" : "SHA-512"; }

std::optional<expected_digest> parse_digest(digest_kind kind, const std::string &hex, std::string *error) {
    expected_digest d{kind, {}};
    for (char c : hex) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) {
            *error = std::string("a ") + digest_name(kind) + " digest is hexadecimal digits only";
            return std::nullopt;
        }
        d.hex += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (d.hex.size() != hex_size(kind)) {
        *error = std::string("a ") + digest_name(kind) + " digest has " + std::to_string(hex_size(kind)) + " digits";
        return std::nullopt;
    }
    return d;
}

std::optional<std::string> file_digest(digest_kind kind, const std::string &path, std::string *error) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX *)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    bool ok = ctx && EVP_DigestInit_ex(ctx.get(), algorithm(kind), nullptr) == 1;
    static char buf[1 << 16];
    for (;;) {
        const ssize_t n = ok ? read(fd, buf, sizeof buf) : 0;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *error = path + ": " + std::strerror(errno);
            ok = false;
        }
        if (n <= 0) break;
        ok = EVP_DigestUpdate(ctx.get(), buf, static_cast<std::size_t>(n)) == 1;
    }
    close(fd);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (!ok || EVP_DigestFinal_ex(ctx.get(), md, &size) != 1) {
        if (error->empty()) *error = std::string("cannot compute the ") + digest_name(kind) + " digest";
        return std::nullopt;
    }
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < size; ++i) {
        hex += digits[md[i] >> 4];
        hex += digits[md[i] & 15];
    }
    return hex;
}

bool digest_matches(const expected_digest &expected, const std::string &path) {
    std::string error;
    const std::optional<std::string> got = file_digest(expected.kind, path, &error);
    if (!got) {
        std::fprintf(stderr, "fetra: %s\n", error.c_str());
        return false;
    }
    if (*got == expected.hex) return true;
    std::fprintf(stderr, "fetra: %s mismatch: expected %s, got %s\n", digest_name(expected.kind), expected.hex.c_str(),
                 got->c_str());
    return false;
}

verified_landing::verified_landing(const std::string &destination, const std::string &remote_path)
    : landing_(destination.c_str(), remote_path.c_str()) {}

bool verified_landing::ready(std::string *error) {
    if (!landing_.staged()) {
        *error = landing_.destination() + " is written in place, so it cannot be checked before it lands";
        return false;
    }
    if (landing_.prepare()) return true;
    *error = "no private directory can be made beside " + landing_.destination();
    return false;
}

int verified_landing::finish(const expected_digest &expected) {
    if (!digest_matches(expected, path())) return 1;
    return landing_.land() ? 0 : 1;
}

} // namespace fetra_cli
