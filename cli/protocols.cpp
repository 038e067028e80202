#include "protocols.h"

namespace fetra_cli {

namespace {

template <int (*F)(const copy_request *)>
int plain(const copy_request *r, const call_extras &) {
    return F(r);
}

// ftp, sftp and scp log in as a user, by a password or, for the last two, a key.
constexpr unsigned kLogin = use_user | use_interface | use_netns | use_password;
constexpr unsigned kHttp = use_user | use_port | use_interface | use_netns | use_password;
constexpr unsigned kHttps = use_user | use_netns | use_password | use_ca_file;

// The order is the help's. Constant, so that the usage built at start-up finds it filled.
constexpr protocol kProtocols[] = {
    {.name = "tftp", .get = plain<fetra_tftp_get>, .put = plain<fetra_tftp_put>,
     .get_uses = use_port | use_interface, .put_uses = use_port | use_interface,
     .tool = "the TFTP tool",
     .url = "tftp://HOST[:PORT]/FILE", .paths = "FILE is relative to the server's directory.",
     .example = "fetra tftp get --server 192.0.2.10 --port 1069 --remote image.bin --local /flash/image.bin"},
    {.name = "ftp", .get = plain<fetra_ftp_get>, .put = plain<fetra_ftp_put>,
     .get_uses = kLogin, .put_uses = kLogin,
     .get_password = password_use::request, .put_password = password_use::request,
     .url = "ftp://[USER@]HOST/PATH", .paths = "PATH is relative to the server's directory (ftp://HOST//abs: absolute).",
     .example = "fetra ftp put --server 192.0.2.10 --user admin --password-prompt --remote cfg --local /flash/cfg"},
    {.name = "sftp", .get = plain<fetra_sftp_get>, .put = plain<fetra_sftp_put>,
     .get_uses = kLogin | use_recursive, .put_uses = kLogin,
     .get_password = password_use::held, .put_password = password_use::held,
     .slash = leading_slash::home, .pattern_get = true,
     .url = "sftp://[USER@]HOST/PATH", .paths = "PATH is absolute; /~/PATH is relative to the user's home.",
     .example = "fetra sftp get --server 192.0.2.10 --user admin --vrf mgmt --remote /var/cfg --local /flash/cfg"},
    {.name = "scp", .get = [](const copy_request *r, const call_extras &x) { return fetra_scp_get(r, x.compaction); },
     .put = plain<fetra_scp_put>,
     .get_uses = kLogin | use_recursive | use_compact, .put_uses = kLogin | use_recursive,
     .get_password = password_use::held, .put_password = password_use::held,
     .slash = leading_slash::home, .pattern_get = true, .local_colon = true,
     .url = "scp://[USER@]HOST/PATH", .paths = "PATH is absolute; /~/PATH is relative to the user's home.",
     .example = "fetra scp get --server 192.0.2.10 --user admin --remote /images/sw.bin --local /flash/sw.bin"},
    {.name = "http", .get = plain<fetra_http_get>,
     .put = [](const copy_request *r, const call_extras &x) { return fetra_http_put(r, x.password); },
     .get_uses = kHttp, .put_uses = kHttp,
     .get_password = password_use::request, .put_password = password_use::argument,
     .slash = leading_slash::required, .url_password = true, .url_text_path = true,
     .url = "http://[USER[:PASSWORD]@]HOST[:PORT]/PATH", .paths = "PATH is absolute on the server.",
     .example = "fetra http get --server 192.0.2.10 --port 8080 --remote /fw/sw.bin --local /flash/sw.bin"},
    {.name = "https", .get = plain<fetra_https_get>, .put = plain<fetra_https_put>,
     .get_uses = kHttps, .put_uses = kHttps,
     .get_password = password_use::request, .put_password = password_use::request,
     .slash = leading_slash::added_but_v6_put, .url_password = true, .url_text_path = true,
     .url = "https://[USER[:PASSWORD]@]HOST/PATH",
     .paths = "--remote takes PATH without its leading '/', which the transfer adds; a put to an IPv6\n"
              "address is the exception: its PATH begins with '/' (--remote /fw/sw.bin).",
     .example = "fetra https get --server fw.example --remote fw/sw.bin --local /flash/sw.bin --ca-file /etc/ca.pem"},
};

} // namespace

std::span<const protocol> protocols() { return kProtocols; }

const protocol *protocol_named(const std::string &name) {
    for (const protocol &p : kProtocols)
        if (name == p.name) return &p;
    return nullptr;
}

std::string protocol_names() {
    std::string out;
    for (const protocol &p : kProtocols) out += (out.empty() ? "" : ", ") + std::string(p.name);
    return out;
}

} // namespace fetra_cli
