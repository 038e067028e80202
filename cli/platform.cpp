#include "platform.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <link.h>
#include <memory>
#include <vector>

#include "fetra.h"
#include "platform_netlibs.h"

namespace fetra_cli {

namespace {

// The directories the library searches for the platform's libraries: its own run path first.
std::vector<std::string> library_directories() {
    std::vector<std::string> dirs;
    Dl_info info{};
    if (dladdr(reinterpret_cast<void *>(&fetra_tftp_get), &info) == 0 || !info.dli_fname) return dirs;
    void *self = dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
    if (!self) return dirs;
    Dl_serinfo size{};
    if (dlinfo(self, RTLD_DI_SERINFOSIZE, &size) == 0 && size.dls_size >= sizeof(Dl_serinfo)) {
        std::unique_ptr<char[]> buffer(new char[size.dls_size]);
        auto *paths = reinterpret_cast<Dl_serinfo *>(buffer.get());
        *paths = size;
        if (dlinfo(self, RTLD_DI_SERINFOSIZE, paths) == 0 && dlinfo(self, RTLD_DI_SERINFO, paths) == 0)
            for (unsigned i = 0; i < paths->dls_cnt; ++i) dirs.emplace_back(paths->dls_serpath[i].dls_name);
    }
    dlclose(self);
    return dirs;
}

// One platform library, found where the library would find it, for the length of a scope.
class platform_lib {
  public:
    explicit platform_lib(const char *name) {
        for (const std::string &dir : library_directories())
            if ((handle_ = dlopen((dir + "/" + name).c_str(), RTLD_LAZY | RTLD_LOCAL))) return;
        handle_ = dlopen(name, RTLD_LAZY | RTLD_LOCAL);
    }
    ~platform_lib() {
        if (handle_) dlclose(handle_);
    }
    platform_lib(const platform_lib &) = delete;
    platform_lib &operator=(const platform_lib &) = delete;
    template <class Function>
    Function *get(const char *symbol) const {
        return handle_ ? reinterpret_cast<Function *>(dlsym(handle_, symbol)) : nullptr;
    }

  private:
    void *handle_ = nullptr;
};

#define FETRA_CLI_GET(lib, function) (lib).get<decltype(function)>(#function)

// Calls body with query between the API's init and close, as the platform's libraries are
// called; false, and nothing called, when the library lacks any of the three.
template <class Init, class Query, class Close, class Body>
bool between_init_and_close(Init *init, Query *query, Close *close, Body &&body) {
    if (!init || !query || !close) return false;
    init();
    body(query);
    close();
    return true;
}

} // namespace

std::string unknown_vrf_line(const std::string &vrf) {
    if (vrf.empty()) return "";
    platform_lib lib("libvrfctx.so");
    uint32_t id = 0;
    if (!between_init_and_close(FETRA_CLI_GET(lib, vrfctx_api_init), FETRA_CLI_GET(lib, vrfctx_get_context_id),
                                FETRA_CLI_GET(lib, vrfctx_api_close), [&](auto *query) { id = query(vrf.c_str()); }))
        return "";
    return id == 0 ? "fetra: the platform knows no VRF named '" + vrf + "'" : "";
}

std::string source_interface_line(uint32_t ifindex, const std::string &server) {
    if (ifindex == 0) return "";
    const std::string which = "fetra: the source interface (index " + std::to_string(ifindex) + ")";
    platform_lib ifdir("libifdir.so");
    auto iod_by_index = FETRA_CLI_GET(ifdir, ifdir_iod_by_index);
    auto is_up = FETRA_CLI_GET(ifdir, ifdir_iod_is_up);
    if (!iod_by_index || !is_up) return "";
    uint32_t iod = 0;
    if (iod_by_index(ifindex, &iod) != 0 || iod == 0) return which + " is unknown to the platform";
    if (!is_up(iod)) return which + " is down; the copy left without it";
    // The server's IP version as the library learns it: 6 for an IPv6 address, else 4.
    const std::string host = server.substr(0, server.find('%'));
    in6_addr v6{};
    const bool six = inet_pton(AF_INET6, host.c_str(), &v6) == 1;
    bool has = false;
    if (six) {
        platform_lib lib("libaddr6.so");
        addr6_record record{};
        if (!between_init_and_close(FETRA_CLI_GET(lib, addr6_api_init), FETRA_CLI_GET(lib, addr6_get_local_addr),
                                    FETRA_CLI_GET(lib, addr6_api_close), [&](auto *get) { has = get(iod, &record) != 0; }))
            return "";
    } else {
        platform_lib lib("libaddr4.so");
        if (!between_init_and_close(FETRA_CLI_GET(lib, addr4_api_init), FETRA_CLI_GET(lib, addr4_get_local_addr),
                                    FETRA_CLI_GET(lib, addr4_api_close), [&](auto *get) { has = get(iod) != 0; }))
            return "";
    }
    if (!has) return which + " has no IPv" + (six ? "6" : "4") + " address; the copy left without it";
    platform_lib vrfctx("libvrfctx.so");
    auto context_of = FETRA_CLI_GET(vrfctx, vrfctx_if_get_context_id);
    if (context_of && context_of(iod) == 0) return which + " is in no VRF";
    return "";
}

} // namespace fetra_cli
