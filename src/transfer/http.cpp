// HTTP in both directions with curl: the download runs through the guarded runner, bound to the
// source interface's address; the upload posts the file as a form, captures the status code the
// server answers and reports it.
#include "transfer/http.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "core/boundary.h"
#include "core/command.h"
#include "core/guard.h"
#include "core/operands.h"
#include "core/paths.h"
#include "core/spawn.h"
#include "fetra.h"
#include "netctx/netctx.h"
#include "core/unique_fd.h"

namespace {

// Turns a copy request into a curl command, runs it and maps the outcome to 0 or a COPY_ERR code.
// Both entry points go through http_transfer, which checks the request, finds the IP version and
// selects the routing context before http_download or http_upload takes over. The download keeps
// its command in two forms, one to check and trace, one to run; the upload builds a single form
// and has curl write the status code to a temporary file. The helpers in namespace fetra also
// serve the HTTPS transfer, so a change to them reaches both.
struct status_text {
    int code;
    const char *text;
};

// The trailing blanks and the lower-case "error" belong to the texts.
constexpr status_text kStatusTexts[] = {
    {200, "200 OK"},
    {201, "201 Created"},
    {202, "202 Accepted"},
    {203, "203 Partial Information"},
    {204, "204 No Response"},
    {205, "205 Reset Content"},
    {206, "206 Partial Content"},
    {300, "300 Multiple Choices"},
    {301, "301 Moved Permanently "},
    {302, "302 Found "},
    {303, "303 See Other "},
    {304, "304 Not Modified "},
    {305, "305 Use Proxy "},
    {307, "307 Temporary Redirect"},
    {400, "Error:400 Bad Request"},
    {401, "Error:401 Unauthorized"},
    {402, "Error:402 Payment Required"},
    {403, "Error:403 Forbidden"},
    {404, "Error:404 Not Found "},
    {405, "Error:405 Method Not Allowed"},
    {406, "Error:406 Not Acceptable"},
    {407, "Error:407 Proxy Authentication Required"},
    {408, "Error:408 Request Timeout"},
    {409, "Error:409 Conflict"},
    {410, "Error:410 Gone"},
    {411, "Error:411 Length Required"},
    {412, "Error:412 Precondition Failed"},
    {413, "Error:413 Request Entity Too Large"},
    {414, "Error:414 Request-URI Too Long"},
    {415, "Error:415 Unsupported Media Type"},
    {416, "Error:416 Requested Range Not Satisfiable"},
    {417, "Error:417 Expectation Failed"},
    {500, "Error:500 Internal Server Error"},
    {501, "Error:501 Not Implemented"},
    {502, "Error:502 Bad Gateway"},
    {503, "Error:503 Service Unavailable"},
    {504, "Error:504 Gateway Timeout"},
    {505, "error:505 HTTP Version Not Supported"},
};

} // namespace

int report_http_status(int code) {
    const char *text = "Unknown error";
    for (const status_text &s : kStatusTexts)
        if (s.code == code) text = s.text;
    std::fputs(text, stdout);
    if (code != 300) std::fputs("\n", stdout);
    // Success is narrower than the 2xx range: 204 or 206 prints its own text, then the failure
    // line, and returns 1.
    if (code == 200 || code == 201 || code == 202) return 0;
    std::fputs("Copying failed.\n", stdout);
    return 1;
}

namespace fetra {

// Both forms stay empty without a user or with a null password, so callers can put them into a URL
// unconditionally. An empty password still counts: user "ann" gives "ann:@". The sent form is
// encoded because an '@' or '/' in a password would otherwise end the credentials early.
url_credentials compose_url_credentials(const copy_request &req) {
    url_credentials c;
    if (!req.user || !*req.user || !req.password) return c;
    c.shown = std::string(req.user) + ":" + req.password + "@";
    c.sent = percent_encode(req.user) + ":" + percent_encode(req.password) + "@";
    return c;
}

// Callers read platform_tool afterwards to decide whether "--interface" may be added. The
// namespace words are collected in a command of their own, so cmd is left untouched when the
// result is false.
bool add_http_client(command &cmd, const copy_request &req, bool *platform_tool) {
    *platform_tool = false;
    if (!req.use_netns) {
        std::string tool = tool_path("curl");
        if (file_exists(tool)) {
            *platform_tool = true;
            cmd.add(std::move(tool));
            return true;
        }
        cmd.add("curl");
        return true;
    }
    command prefix{{"sudo", "ip", "netns", "exec", or_empty(req.vrf)}};
    // A cut VRF name would run the client in another namespace.
    if (!within_limit(prefix.text(), kHttpTextLimit)) return false;
    cmd.add(prefix).add("curl");
    return true;
}

// The path /tmp/a.bin gives filename=@/tmp/a.bin, while /tmp/a;b gives filename=@"/tmp/a;b". A
// quote or backslash alone also forces quoting, and each one inside gets a backslash, so a"b
// becomes "a\"b". local_path must not be null.
std::string upload_form_word(const char *local_path) {
    std::string word = "filename=@";
    if (!std::strpbrk(local_path, ";,\"\\")) return word + local_path;
    word += '"';
    for (const char *p = local_path; *p; ++p) {
        if (*p == '"' || *p == '\\') word += '\\';
        word += *p;
    }
    return word + '"';
}

// Server 2001:db8::1 with port 8080 gives [2001:db8::1]:8080; the brackets keep the colons of the
// address apart from the one before the port. Port 0 means none was given and adds nothing.
std::string url_host(const char *server, bool v6, int32_t port) {
    // Appended piece by piece: operator+ on a temporary draws a false -Wrestrict from g++ 12.
    std::string host;
    if (v6) host += '[';
    host += server;
    if (v6) host += ']';
    if (port != 0) host.append(":").append(std::to_string(port));
    return host;
}

std::string masked(const std::string &text, const char *password) {
    // Nothing to hide; this also keeps a null password away from percent_encode.
    if (!password || !*password) return text;
    return mask_secret(mask_secret(text, password), percent_encode(password).c_str());
}

// The check reads shown but the run uses sent, so the two must be built in step: a word added to
// shown alone would pass the check and never reach curl.
int run_checked_url_command(const url_command &cmd) {
    if (validate_command_string(cmd.shown.text().c_str()) != 1) return -1;
    return shell_status(run_command(cmd.sent));
}

} // namespace fetra

namespace {

using fetra::command;
using fetra::url_command;

// The address step, the client and the URL of a download; 0 to go on, else the result.
int http_download(const copy_request &req, int ip_version, fetra::source_interface &srcif, bool shortcut_taken) {
    fetra::url_credentials creds;
    // With the shortcut taken both forms stay empty, and the URL carries no user or password even
    // if the request has them.
    if (!shortcut_taken) creds = fetra::compose_url_credentials(req);

    // Zeroed, so that address[0] tells further down whether an address was resolved.
    char address[fetra::address_text_size] = {};
    if (srcif.name[0]) {
        if (int rc = fetra::resolve_interface_address(&srcif, ip_version, req.debug, address)) return rc;
    }

    url_command cmd;
    bool tool = false;
    // Stays -1 when the credentials, the namespace words or the whole command exceed their limit,
    // so these cases end like a refused check, in COPY_ERR_NO_SHELL.
    int status = -1;
    if (fetra::within_limit(creds.shown, fetra::kHttpTextLimit) && fetra::add_http_client(cmd.shown, req, &tool)) {
        // add_http_client fills shown alone. Copying it here, before the first cmd.add, gives both
        // forms the same client words.
        cmd.sent = cmd.shown;
        const bool v6 = ip_version == 6;
        // The stock client keeps the port too: without it the copy would reach another service.
        std::string host = fetra::url_host(req.server, v6, req.port);
        host += req.remote_path;
        const std::string scheme = v6 ? "http://" : "";
        cmd.add("-f");
        // Without "-g" curl would read the brackets around the IPv6 address as a glob range.
        if (v6) cmd.add("-g");
        cmd.add(scheme + creds.shown + host, scheme + creds.sent + host);
        cmd.add("-o").add(req.local_path);
        // Bound to the address only where it is one of the server's version.
        if (tool && srcif.valid == 1 && address[0]) cmd.add("--interface").add(address);

        if (req.debug) std::printf("Command:%s\n", fetra::masked(cmd.shown.text(), req.password).c_str());
        if (fetra::within_limit(cmd.shown.text(), fetra::kHttpCommandLimit)) status = fetra::run_checked_url_command(cmd);
    }
    if (status == 0) return 0;
    std::fputs("\n", stdout);
    return status == -1 ? COPY_ERR_NO_SHELL : COPY_ERR_FAILED;
}

// A file of the upload's own, removed when it goes out of scope. Whatever stood at its name is
// removed first and the file is made afresh, so that nobody else's file or link is written through.
class private_file {
  public:
    explicit private_file(std::string path) : path_(std::move(path)) {
        // The result is ignored because a missing name is the normal case; if something remains
        // there, O_EXCL makes the open below fail.
        unlink(path_.c_str());
        fd_.reset(open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd_) path_.clear();  // what stands there now is not ours to remove
    }
    ~private_file() { remove(); }
    private_file(const private_file &) = delete;
    private_file &operator=(const private_file &) = delete;

    explicit operator bool() const { return static_cast<bool>(fd_); }
    int fd() const { return fd_.get(); }
    // Gives up the descriptor but keeps the file and its path, so removal still happens later. The
    // object tests false from then on, so test it before closing.
    void close() { fd_.reset(); }
    // May be called early and again by the destructor: the cleared path makes the second call do
    // nothing, so a file made at that name in the meantime is not removed.
    void remove() {
        fd_.reset();
        if (!path_.empty()) unlink(path_.c_str());
        path_.clear();
    }

  private:
    std::string path_;
    fetra::unique_fd fd_;
};

// The decimal code at the start of the status file; 0 when it holds none.
int read_status_code(int fd) {
    char text[32] = {};
    // The child writes through the same open file, which leaves the shared offset behind its
    // output; without the rewind the read would find nothing.
    if (lseek(fd, 0, SEEK_SET) != 0) return 0;
    ssize_t n = read(fd, text, sizeof text - 1);
    if (n <= 0) return 0;
    text[n] = '\0';
    char *end = nullptr;
    errno = 0;
    long code = std::strtol(text, &end, 10);
    // No digits, a value strtol cannot hold, or one outside the range checked here yields 0, which
    // report_http_status prints as "Unknown error" and counts as a failure.
    if (end == text || errno || code < -2147483647L || code > 2147483647L) return 0;
    return static_cast<int>(code);
}

// Credentials travel in a "-u" word, so they need no URL encoding, and the password is the
// separate argument, not req.password. An exit status of 0 from curl is not enough for success:
// the status code it wrote must also be 200, 201 or 202.
int http_upload(const copy_request &req, const char *password, int ip_version, const fetra::source_interface &srcif) {
    command creds;
    if (req.debug) creds.add("-v");
    if (req.user && *req.user) {
        std::string who = req.user;
        // Without a password the word is the user name alone, and curl asks for the password
        // itself.
        if (password && *password) who += std::string(":") + password;
        creds.add("-u").add(std::move(who));
    }
    // As one text: "-v" or nothing, then " -u " and the user word.
    std::string creds_text = req.debug ? "-v" : "";
    // The user word was added last, so back() is that word; the condition is repeated because
    // otherwise back() could be "-v" or the list empty. With debug, user "ann" and password "pw"
    // the text is "-v -u ann:pw", 12 characters against the limit of 255.
    if (req.user && *req.user) creds_text += " -u " + creds.words.back();
    if (!fetra::within_limit(creds_text, fetra::kHttpTextLimit)) return COPY_ERR_FAILED;

    command cmd;
    bool tool = false;
    if (!fetra::add_http_client(cmd, req, &tool)) return COPY_ERR_FAILED;
    const bool v6 = ip_version == 6;
    std::string url = fetra::url_host(req.server, v6, req.port);
    url += req.remote_path;
    cmd.add("-f").add(v6 ? "-6" : "-4").add("-#").add("-g").add(creds);
    cmd.add("-F").add(fetra::upload_form_word(req.local_path)).add("--url").add(url);
    // The upload binds by interface name, where the download uses the resolved address.
    if (tool && srcif.valid == 1) cmd.add("--interface").add(srcif.name);

    // Traced before the "-o" and "-w" words are added, so the debug line does not show them.
    if (req.debug) std::printf("In http_put:Command:%s\n", fetra::masked(cmd.text(), password).c_str());
    if (!fetra::within_limit(cmd.text(), fetra::kHttpCommandLimit)) return COPY_ERR_FAILED;

    const std::string pid = std::to_string(getpid());
    const std::string body_path = "/tmp/http_html_" + pid, status_path = "/tmp/http_ret_" + pid;
    // The server's answer goes to a file because "-w" prints the code on standard output, which
    // must hold nothing else when it is parsed.
    cmd.add("-o").add(body_path).add("-w").add("%{http_code}");
    // Checked again because the words just added count towards the same limit.
    if (!fetra::within_limit(cmd.text(), fetra::kHttpCommandLimit)) return COPY_ERR_FAILED;

    private_file body(body_path);
    if (!body) {
        std::fputs("Error: Unable to create temporary file.\n", stdout);
        return COPY_ERR_FAILED;
    }
    private_file status_file(status_path);
    if (!status_file) {
        std::fputs("Error: Unable to create temporary file.\n", stdout);
        return COPY_ERR_FAILED;
    }
    // curl opens the body file by its path, so this descriptor is not needed; the empty file stays
    // in place for it.
    body.close();

    fetra::spawn_plan plan;
    // Sends curl's standard output, and with it the status code, into the status file.
    plan.stdout_fd = status_file.fd();
    // With "-v" curl shows the Authorization header it sends: the base64 of user:password.
    const bool shows_credentials = req.debug && req.user && *req.user && password && *password;
    const int status = fetra::shell_status(
        shows_credentials
            ? fetra::run_command_masking_errors(cmd, {fetra::base64_encode(std::string(req.user) + ":" + password), password}, plan)
            : fetra::run_command(cmd, plan));
    // The server's answer is never read, so it is dropped whatever the outcome.
    body.remove();
    // With "-f" curl exits non-zero for most answers from 400 up, so those end here with a blank
    // line and their status text is not printed.
    if (status != 0) {
        status_file.remove();
        std::fputs("\n", stdout);
        return status == -1 ? COPY_ERR_NO_SHELL : COPY_ERR_FAILED;
    }
    // Must come before remove(), which closes the descriptor being read.
    const int code = read_status_code(status_file.fd());
    status_file.remove();
    return report_http_status(code) == 0 ? 0 : COPY_ERR_FAILED;
}

enum class direction { get, put };

// The password matters to the upload alone; a download takes its own from the request.
int http_transfer(const copy_request *req, direction dir, const char *password) {
    return fetra::guarded(fetra::kHttpAllocMessage, [&] {
        const int refused = dir == direction::get ? COPY_ERR_NO_SHELL : COPY_ERR_FAILED;
        // Has to come first, since everything below dereferences req.
        if (fetra::missing_parameter(req)) return COPY_ERR_FAILED;
        const int ip_version = fetra::query_ip_version(req->server, req->debug);
        fetra::operand_rules rules;
        rules.remote_path_absolute = true;
        rules.vrf_in_prefix = req->use_netns;
        if (!fetra::operands_acceptable(*req, ip_version, rules)) return refused;

        // Zeroed, so that valid is 0 and the name empty unless the routing step fills them in, and
        // no binding is then added.
        fetra::source_interface srcif{};
        bool shortcut_taken = false;
        const auto variant = dir == direction::get ? fetra::routing_variant::http_download
                                                   : fetra::routing_variant::http_upload;
        if (int rc = fetra::select_routing_context(req, variant, &srcif, &shortcut_taken)) return rc;
        return dir == direction::get ? http_download(*req, ip_version, srcif, shortcut_taken)
                                     : http_upload(*req, password, ip_version, srcif);
    });
}

} // namespace

extern "C" {

FETRA_API int fetra_http_get(const copy_request *req) { return http_transfer(req, direction::get, nullptr); }

FETRA_API int fetra_http_put(const copy_request *req, const char *password) {
    return http_transfer(req, direction::put, password);
}

}
