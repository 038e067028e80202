#include "core/client_env.h"

#include <cstdlib>
#include <cstring>

extern char **environ;

namespace fetra {

namespace {

// "NAME=value", in the order published; never more than the two routing variables.
char *published[2] = {};

bool named(const char *entry, const char *name) {
    const std::size_t n = std::strlen(name);
    return std::strncmp(entry, name, n) == 0 && entry[n] == '=';
}

} // namespace

const char *client_getenv(const char *name) {
    for (const char *entry : published)
        if (entry && named(entry, name)) return entry + std::strlen(name) + 1;
    return std::getenv(name);
}

int publish_to_clients(const char *name, const char *value) {
    const std::size_t n = std::strlen(name), v = std::strlen(value);
    // malloc, not new: like setenv, a variable that cannot be held fails the step, it throws nothing.
    char *entry = static_cast<char *>(std::malloc(n + v + 2));
    if (!entry) return -1;
    std::memcpy(entry, name, n);
    entry[n] = '=';
    std::memcpy(entry + n + 1, value, v + 1);
    for (char *&slot : published) {
        if (slot && named(slot, name)) {
            std::free(slot);
            slot = entry;
            return 0;
        }
    }
    for (char *&slot : published) {
        if (!slot) {
            slot = entry;
            return 0;
        }
    }
    std::free(entry);
    return -1;
}

void clear_published() {
    for (char *&slot : published) {
        std::free(slot);
        slot = nullptr;
    }
}

char *const *client_environment(std::vector<char *> &storage) {
    if (!published[0] && !published[1]) return environ;
    storage.clear();
    bool placed[2] = {};
    for (char **e = environ; e && *e; ++e) {
        char *entry = *e;
        for (int i = 0; i < 2; ++i) {
            if (!published[i] || placed[i]) continue;
            const std::size_t n = static_cast<std::size_t>(std::strchr(published[i], '=') - published[i]) + 1;
            if (std::strncmp(entry, published[i], n) == 0) {
                entry = published[i];
                placed[i] = true;
                break;
            }
        }
        storage.push_back(entry);
    }
    for (int i = 0; i < 2; ++i)
        if (published[i] && !placed[i]) storage.push_back(published[i]);
    storage.push_back(nullptr);
    return storage.data();
}

} // namespace fetra
