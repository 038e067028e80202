// HTTP in both directions with curl: the download runs through the guarded runner, bound to the
// source interface's address; the upload posts the file as a form, captures the status code the
// server answers and reports it.
#include "transfer/http.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "core/encode.h"
#include "core/paths.h"
#include "core/prefix.h"
#include "fetra.h"

namespace fetra {
// The row of this protocol's routing context; named outside this file for the routing tests.
extern const routing_rules http_routing;
constexpr routing_rules http_routing{"QUEN_CONTEXT", "http: bad context %s\n", true, SRCAPP_HTTP, false};
} // namespace fetra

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

namespace fetra {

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

url_credentials compose_url_credentials(const copy_request &req) {
    url_credentials c;
    if (!req.user || !*req.user || !req.password) return c;
    c.shown = std::string(req.user) + ":" + req.password + "@";
    c.config = curl_user_config(std::string(req.user) + ":" + req.password);
    return c;
}

std::string curl_user_config(const std::string &user) {
    std::string line = "user = \"";
    for (char ch : user) {
        switch (ch) {
        case '\\': line += "\\\\"; break;
        case '"': line += "\\\""; break;
        case '\n': line += "\\n"; break;
        case '\r': line += "\\r"; break;
        case '\t': line += "\\t"; break;
        case '\v': line += "\\v"; break;
        default: line += ch;
        }
    }
    return line + "\"\n";
}

// curl reads "-q" only as its first word: then no .curlrc of the caller's steers the copy. A
// decision's word, which the limits do not count.
command no_curlrc() { return command{{"-q"}}.as_decided(); }

found add_http_client(command &cmd, const copy_request &req, bool *platform_tool) {
    *platform_tool = false;
    if (!req.use_netns) {
        std::string tool = tool_path("curl");
        *platform_tool = file_exists(tool);
        cmd.add(*platform_tool ? std::move(tool) : std::string("curl")).add(no_curlrc());
        return std::nullopt;
    }
    found r = add_namespace_prefix(cmd, req.vrf);
    cmd.add("curl").add(no_curlrc());
    return r;
}

found begin_url_command(url_command &cmd, const copy_request &req, const url_credentials &creds,
                        bool *platform_tool) {
    if (found r = exceeds(creds.shown, kTextLimit)) return r;
    found r = add_http_client(cmd.shown, req, platform_tool);
    cmd.sent = cmd.shown;
    if (!creds.config.empty()) {
        cmd.sent.add("-K").add("-");
        cmd.checked.add("-K").add("-");
    }
    cmd.config = creds.config;
    return r;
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
    if (!password || !*password) return text;
    return mask_secret(mask_secret(mask_secret(text, password), percent_encode(password).c_str()),
                       url_path_encode(password).c_str());
}

url_word_forms url_forms(const char *scheme, const std::string &creds_shown, const std::string &host,
                         const std::string &path) {
    url_word_forms url{scheme, scheme, scheme};
    url.shown.append(creds_shown).append(host).append(path);
    url.sent.append(host).append(url_path_encode(path));
    url.checked.append(host).append(path);
    return url;
}

namespace {
// The decimal code at the start of the status file; 0 when it holds none.
int status_code(private_file &file) {
    const std::string text = file.read_start(31);
    char *end = nullptr;
    errno = 0;
    long code = std::strtol(text.c_str(), &end, 10);
    if (end == text.c_str() || errno || code < -2147483647L || code > 2147483647L) return 0;
    return static_cast<int>(code);
}

} // namespace

command protocol_words(const char *protocol) { return command{{"--proto", protocol, "-g"}}.as_decided(); }

command redirect_words(const char *protocols) {
    return command{{"-L", "--max-redirs", "5", "--proto-redir", protocols}}.as_decided();
}

command time_limit_words() {
    return command{{"--connect-timeout", "30", "--speed-limit", "1", "--speed-time", "60"}}.as_decided();
}

int run_upload(const transfer_call &call, plan &p, const std::string &shown, std::optional<int> refused) {
    const std::string pid = std::to_string(getpid());
    client_files files{"/tmp/http_html_" + pid, "/tmp/http_ret_" + pid};
    const command capture{{"-o", files.written_path, "-w", "%{http_code}"}};
    p.cmd.add(capture);
    p.after_trace.push_back(length_check(shown + " " + capture.requested_text(), kCommandLimit));
    std::get<spawned>(p.how).files = &files;
    return execute(call, p, {[&](int status) {
                                 files.written.reset();
                                 if (status != 0) return guarded_status(status);
                                 const int code = status_code(*files.output);
                                 files.output.reset();
                                 return report_http_status(code) == 0 ? 0 : COPY_ERR_FAILED;
                             },
                             refused});
}

plan checked_url_plan(const url_command &cmd, const char *password) {
    plan p;
    p.cmd = cmd.sent;
    p.how = spawned{.input = cmd.config};
    p.trace = trace_line("Command:", masked(cmd.sent.text(), password));
    // The credentials reach curl on its input, never a command line: only what does is checked.
    p.after_trace = {length_check(cmd.shown.requested_text(), kCommandLimit), characters_check(cmd.checked.text())};
    return p;
}

} // namespace fetra

namespace {

using fetra::command;
using fetra::direction;
using fetra::transfer_call;
using fetra::url_command;

// What every refusal gives: the download's is the guarded runner's -1 (a refusal met while
// composing ends through that runner's end itself, its line included); the upload fails.
int refused(const transfer_call &call) { return call.dir == direction::get ? COPY_ERR_NO_SHELL : COPY_ERR_FAILED; }

// The address step, the client and the URL of a download.
int http_download(transfer_call &call) {
    const copy_request &req = call.req;
    const fetra::ending ending{fetra::guarded_status};
    fetra::url_credentials creds;
    if (!call.shortcut_taken) creds = fetra::compose_url_credentials(req);

    if (int rc = fetra::find_bind_address(call)) return rc;

    url_command cmd;
    bool tool = false;
    if (fetra::found r = fetra::begin_url_command(cmd, req, creds, &tool)) return fetra::refuse(*r, ending);
    const bool v6 = call.ip_version == 6;
    // The stock client keeps the port too: without it the copy would reach another service.
    const std::string host = fetra::url_host(req.server, v6, req.port);
    // A server's redirect to https:// is the common case: the download may follow it.
    cmd.add("-f").add(fetra::protocol_words("=http,https")).add(fetra::redirect_words("=http,https"));
    cmd.add(fetra::time_limit_words()).add(fetra::url_forms("http://", creds.shown, host, req.remote_path));
    fetra::landing arrival(req.local_path, req.remote_path);
    return fetra::execute_download(call, arrival, [&](const std::string &local) {
        url_command words = cmd;
        words.add("-o").add(local);
        // Bound to the address only where it is one of the server's version.
        if (tool && fetra::binds(call)) words.add("--interface").add(call.bind_address);
        return fetra::checked_url_plan(words, req.password);
    }, ending);
}

int http_upload(const transfer_call &call) {
    const copy_request &req = call.req;
    const char *password = call.password;
    std::string who;
    if (req.user && *req.user) {
        who = req.user;
        if (password && *password) who += std::string(":") + password;
    }
    // As the shell has always composed them, in one text: "-v" or nothing, then " -u " and the
    // user word.
    std::string creds_text = req.debug ? "-v" : "";
    if (!who.empty()) creds_text += " -u " + who;
    if (fetra::found r = fetra::exceeds(creds_text, fetra::kTextLimit)) return fetra::refuse(*r, refused(call));

    url_command cmd;
    bool tool = false;
    fetra::url_credentials creds;
    if (!who.empty()) creds.config = fetra::curl_user_config(who);
    if (fetra::found r = fetra::begin_url_command(cmd, req, creds, &tool)) return fetra::refuse(*r, refused(call));
    const bool v6 = call.ip_version == 6;
    const std::string host = fetra::url_host(req.server, v6, req.port);
    cmd.add("-f").add(fetra::protocol_words("=http")).add(fetra::time_limit_words()).add(v6 ? "-6" : "-4").add("-#");
    if (req.debug) cmd.add("-v");
    if (!who.empty()) cmd.shown.add("-u").add(who);
    cmd.add("-F").add(fetra::upload_form_word(req.local_path)).add("--url");
    cmd.add(fetra::url_forms("http://", "", host, req.remote_path));
    if (tool && call.srcif.valid == 1) cmd.add("--interface").add(call.srcif.name);

    fetra::plan p;
    p.cmd = cmd.sent;
    fetra::spawned curl{.input = cmd.config};
    // With "-v" curl shows the Authorization header it sends: the base64 of user:password.
    if (req.debug && req.user && *req.user && password && *password)
        curl.secrets = {fetra::base64_encode(std::string(req.user) + ":" + password), password};
    p.how = std::move(curl);
    p.trace = fetra::trace_line("In http_put:Command:", fetra::masked(cmd.sent.text(), password));
    p.after_trace.push_back(fetra::length_check(cmd.shown.requested_text(), fetra::kCommandLimit));
    return fetra::run_upload(call, p, cmd.shown.requested_text(), refused(call));
}

int carry_out(transfer_call &call) { return call.dir == direction::get ? http_download(call) : http_upload(call); }

fetra::operand_rules rules(const transfer_call &call) {
    return {.remote_path_absolute = true, .vrf_in_prefix = call.req.use_netns};
}

constexpr fetra::protocol kHttp = fetra::checked({
    .alloc_message = fetra::kAllocMessage, .ip_version = true, .routing_context = true,
    .routing = fetra::http_routing, .rules = rules, .refused = refused, .carry_out = carry_out});

} // namespace

// C linkage from fetra.h.
FETRA_API int fetra_http_get(const copy_request *req) { return fetra::run_transfer(kHttp, req, direction::get); }

FETRA_API int fetra_http_put(const copy_request *req, const char *password) {
    return fetra::run_transfer(kHttp, req, direction::put, password);
}

