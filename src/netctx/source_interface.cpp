#include <cstdio>
#include <cstring>

#include "netctx/netctx.h"
#include "netctx/platform_library.h"
#include "platform_netlibs.h"

namespace fetra {

namespace {

// A trace line ends with its line feed, so that the next one (on either stream) starts a line.
void debug_message(bool debug, const char *text) {
    if (!debug) return;
    std::fputs(text, stderr);
    if (!*text || text[std::strlen(text) - 1] != '\n') std::fputc('\n', stderr);
}

// Which of the two address libraries, with its functions and messages.
struct address_family {
    const char *library;
    const char *open_failed;
    const char *null_function;
    // A printf format whose one %s takes the loader's error; the other messages are printed as
    // they stand.
    const char *resolve_failed;
};

constexpr address_family ipv4{"libaddr4.so", "\n Failed to open libaddr4 library",
                              "\n Null function pointer during ip res\n",
                              "\n Failed to resolve ip api(%s)"};
constexpr address_family ipv6{"libaddr6.so", "\n Failed to open libaddr6 library",
                              "\n Null function pointer during ipv6 res\n",
                              "\n Failed to resolve ipv6 api(%s)"};

// Copies the platform's address text whole; false when it has none or it does not fit (a cut
// address would be another host's).
bool hold_address(const char *text, char (&address_text)[address_text_size]) {
    if (!text) return false;
    size_t n = std::strlen(text);
    // The terminator needs a byte too: 45 characters fit the 46-byte array, 46 are refused.
    if (n >= address_text_size) return false;
    std::memcpy(address_text, text, n + 1);
    return true;
}

// A platform function's type with its name, for the lookup.
template <class Function>
struct named {
    const char *name;
};
#define FETRA_NAMED(function) named<decltype(function)>{#function}

// The interface's address of one version into address_text, or valid 0 when it has none.
template <class Init, class Get, class Print, class Close, class Ask>
int fetch_address(const address_family &family, source_interface *srcif, uint32_t iod, bool debug,
                  char (&address_text)[address_text_size], named<Init> init_fn, named<Get> get_fn,
                  named<Print> print_fn, named<Close> close_fn, Ask ask) {
    platform_library lib(family.library);
    if (!lib.is_open()) {
        debug_message(debug, family.open_failed);
        return COPY_ERR_FAILED;
    }
    auto init = lib.lookup<Init>(init_fn.name);
    auto get = lib.lookup<Get>(get_fn.name);
    auto print = lib.lookup<Print>(print_fn.name);
    auto close = lib.lookup<Close>(close_fn.name);
    if (!init || !get || !print || !close) {
        std::fputs(family.null_function, stderr);
        return COPY_ERR_FAILED;
    }
    if (const char *error = lib.pending_error()) {
        if (debug) {
            std::fprintf(stderr, family.resolve_failed, error);
            std::fputc('\n', stderr);
        }
        return COPY_ERR_FAILED;
    }
    init();
    int r = 0;
    const char *text = nullptr;
    if (ask(get, print, iod, &text)) {
        if (!hold_address(text, address_text)) r = COPY_ERR_FAILED;
    } else {
        srcif->valid = 0;
    }
    close();
    return r;
}

// The address text of iod through each library's functions; false when it has none.
bool ipv4_text(decltype(&addr4_get_local_addr) get, decltype(&addr4_print_addr) print, uint32_t iod,
               const char **text) {
    const uint32_t addr = get(iod);
    if (addr != 0) *text = print(addr);
    return addr != 0;
}
bool ipv6_text(decltype(&addr6_get_local_addr) get, decltype(&addr6_print_addr) print, uint32_t iod,
               const char **text) {
    addr6_record addr{};
    const bool has = get(iod, &addr) != 0;
    if (has) *text = print(&addr, nullptr);
    return has;
}

// One question to the interface directory, in an opening of its own: false, after the debug
// message for a failed opening or for `failure`, when it could not be answered.
template <class Ask>
bool ask_ifdir(bool debug, const char *failure, Ask &&ask) {
    platform_library lib("libifdir.so");
    if (!lib.is_open()) {
        debug_message(debug, "\n Failed to open ifdir library");
        return false;
    }
    // The answer itself travels through variables the callable captured; only success or failure
    // is returned.
    const bool answered = ask(lib);
    lib.close();
    if (!answered) debug_message(debug, failure);
    return answered;
}

} // namespace

int resolve_source_interface(source_interface *srcif, uint32_t *context_id,
                             const copy_request *req) {
    char name[sizeof srcif->name] = {};
    uint32_t iod = 0;
    const bool named = ask_ifdir(req->debug, "\n Failed to convert ifindex to ifsrc", [&](platform_library &lib) {
        auto name_by_index = FETRA_LOOKUP(lib, ifdir_name_by_index);
        // The order matters: the lookup is checked before the call, and the name is searched for
        // its terminator only after a call that returned 0. A name of 31 characters passes; 32
        // bytes without a NUL do not.
        return !lib.pending_error() && name_by_index && name_by_index(req->src_ifindex, name, sizeof name) == 0 &&
               std::memchr(name, 0, sizeof name) != nullptr;
    });
    if (!named) return COPY_ERR_FAILED;
    std::memcpy(srcif->name, name, sizeof name);
    srcif->valid = 1;
    const bool found = ask_ifdir(req->debug, "\n Failed to convert ifindex to iod", [&](platform_library &lib) {
        auto iod_by_index = FETRA_LOOKUP(lib, ifdir_iod_by_index);
        return !lib.pending_error() && iod_by_index && iod_by_index(req->src_ifindex, &iod) == 0;
    });
    if (!found) return COPY_ERR_FAILED;
    // Stays 0 when a lookup fails, so that case and a query that finds no context end in the same
    // test below.
    uint32_t id = 0;
    {
        platform_library lib("libvrfctx.so");
        if (!lib.is_open()) {
            debug_message(req->debug, "\n Failed to open vrfctx library");
            return COPY_ERR_FAILED;
        }
        auto init = FETRA_LOOKUP(lib, vrfctx_api_init);
        auto query = FETRA_LOOKUP(lib, vrfctx_if_get_context_id);
        if (!lib.pending_error() && init && query) {
            init();
            id = query(iod);
        }
        // The condition above has already read and cleared the loader's error, so a failed lookup
        // of init or query does not count against this one.
        auto close = FETRA_LOOKUP(lib, vrfctx_api_close);
        if (!lib.pending_error() && close) close();
    }
    if (id == 0) {
        std::fprintf(stderr, "failed to get vrf for source-interface %s\n", srcif->name);
        return COPY_ERR_FAILED;
    }
    *context_id = id;
    return 0;
}

int resolve_interface_address(source_interface *srcif, int ip_version, bool debug,
                              char (&address_text)[address_text_size]) {
    uint32_t iod = 0;
    bool up = false;
    {
        platform_library lib("libifdir.so");
        if (!lib.is_open()) {
            debug_message(debug, "\n Failed to open ifdir library");
            return COPY_ERR_FAILED;
        }
        auto iod_by_name = FETRA_LOOKUP(lib, ifdir_iod_by_name);
        auto is_up = FETRA_LOOKUP(lib, ifdir_iod_is_up);
        if (!iod_by_name || !is_up) {
            lib.close();
            std::fputs("\n Null function pointer during ip res\n", stderr);
            return COPY_ERR_FAILED;
        }
        if (!lib.pending_error()) iod = iod_by_name(srcif->name);
        if (iod == 0) {
            lib.close();
            debug_message(debug, "\n Failed to convert ifname to iod");
            return COPY_ERR_FAILED;
        }
        up = is_up(iod) != 0;
    }
    if (!up) {
        srcif->valid = 0;
        if (debug) std::puts(" The interface is down.Byepassing the interface");
        return 0;
    }
    srcif->valid = 1;
    if (ip_version == 4)
        return fetch_address(ipv4, srcif, iod, debug, address_text, FETRA_NAMED(addr4_api_init),
                             FETRA_NAMED(addr4_get_local_addr), FETRA_NAMED(addr4_print_addr),
                             FETRA_NAMED(addr4_api_close), ipv4_text);
    if (ip_version == 6)
        return fetch_address(ipv6, srcif, iod, debug, address_text, FETRA_NAMED(addr6_api_init),
                             FETRA_NAMED(addr6_get_local_addr), FETRA_NAMED(addr6_print_addr),
                             FETRA_NAMED(addr6_api_close), ipv6_text);
    return 0;
}

} // namespace fetra
