/*
 * Turns fetra's command line into an invocation, or into a message with an exit code, and puts a
 * copy's outcome into words. parse_command_line looks for help and version first, then reads the
 * command, the options and last the operands; the options must come before the URL, since
 * apply_url acts on inv.recursive. Helpers report a bad command line by throwing failure, which
 * parse_command_line turns into exit code 2. The help texts and check_against_protocol both draw
 * on the rows of protocols(), so a change to a row changes what is offered and what is refused.
 */
#include "args.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <curl/curl.h>
#include <fcntl.h>
#include <getopt.h>
#include <memory>
#include <net/if.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fetra_cli {

const char *const kShortUsage =
    "usage: fetra copy SOURCE DEST [options]\n"
    "       fetra PROTOCOL get|put --server HOST --remote PATH --local PATH [options]\n"
    "       fetra --help | --version\n";

namespace {

// The ids start at 256, above every character code, because getopt_long returns them through the
// same int as 'r', ':' and '?'. A lower value could be mistaken for a short option or for one of
// getopt's error returns.
enum option_id : int {
    opt_server = 256,
    opt_local,
    opt_remote,
    opt_port,
    opt_user,
    opt_vrf,
    opt_ifindex,
    opt_source_interface,
    opt_debug,
    opt_recursive,
    opt_compact,
    opt_use_netns,
    opt_password_prompt,
    opt_password_file,
    opt_ca_file,
    opt_sha256,
    opt_sha512,
    opt_help,
    opt_version,
    opt_quiet,
};

// The null third field makes getopt_long return the id in the fourth one instead of storing it
// somewhere. The zeroed last row ends the table for getopt_long; option_name also walks that row,
// which is why it tests o.name before using it.
const option kLongOptions[] = {
    {"server", required_argument, nullptr, opt_server},
    {"local", required_argument, nullptr, opt_local},
    {"remote", required_argument, nullptr, opt_remote},
    {"port", required_argument, nullptr, opt_port},
    {"user", required_argument, nullptr, opt_user},
    {"vrf", required_argument, nullptr, opt_vrf},
    {"ifindex", required_argument, nullptr, opt_ifindex},
    {"source-interface", required_argument, nullptr, opt_source_interface},
    {"debug", no_argument, nullptr, opt_debug},
    {"recursive", no_argument, nullptr, opt_recursive},
    {"compact", required_argument, nullptr, opt_compact},
    {"use-netns", no_argument, nullptr, opt_use_netns},
    {"password-prompt", no_argument, nullptr, opt_password_prompt},
    {"password-file", required_argument, nullptr, opt_password_file},
    {"ca-file", required_argument, nullptr, opt_ca_file},
    {"sha256", required_argument, nullptr, opt_sha256},
    {"sha512", required_argument, nullptr, opt_sha512},
    {"help", no_argument, nullptr, opt_help},
    {"version", no_argument, nullptr, opt_version},
    {"quiet", no_argument, nullptr, opt_quiet},
    {nullptr, 0, nullptr, 0},
};

// Maps an id back to the spelling messages use. Long options are found in kLongOptions, so a new
// row there needs no change here, while a new short letter needs a line of its own or it is shown
// as "?".
std::string option_name(int id) {
    for (const option &o : kLongOptions)
        if (o.name && o.val == id) return std::string("--") + o.name;
    if (id == 'r') return "-r";
    if (id == 'h') return "-h";
    return "?";
}

// Thrown by the parsing helpers and caught in parse_command_line, which adds the final newline; a
// message is therefore written without one.
struct failure {
    std::string message;
};

// Options are given at most once, so that a later one never silently wins.
struct given_options {
    // Holds ids as set_once records them: -r is stored both as 'r' and as opt_recursive, so later
    // checks need to ask for the long option's id only.
    std::vector<int> ids;
    bool has(int id) const {
        for (int i : ids)
            if (i == id) return true;
        return false;
    }
};

// An empty text is no number. Signs and blanks fail too, although strtoull would accept them: it
// would read "-1" as a huge positive value.
bool all_digits(const char *text) {
    if (!*text) return false;
    for (const char *p = text; *p; ++p)
        if (*p < '0' || *p > '9') return false;
    return true;
}

// Converts a decimal text that must lie within low and high, both included. With 1 to 65535,
// "65535" passes, while "0", "65536", "" and "+5" throw. Callers cast the result to a narrower
// type without another check, so high must fit that type.
unsigned long long number_in(const char *text, unsigned long long low, unsigned long long high,
                             const std::string &option) {
    // strtoull sets errno on overflow but leaves it alone on success, so an old ERANGE has to be
    // cleared first. Without the test, a number of thirty digits would come back as the largest
    // value rather than as an error.
    errno = 0;
    unsigned long long v = all_digits(text) ? std::strtoull(text, nullptr, 10) : 0;
    if (!all_digits(text) || errno == ERANGE || v < low || v > high)
        throw failure{"fetra: " + option + " takes a number from " + std::to_string(low) + " to " +
                      std::to_string(high) + ", not '" + text + "'"};
    return v;
}

// The loop variable is unsigned so that bytes of 0x80 and above, as in UTF-8 names, do not turn
// negative and count as less than 0x20.
bool has_control(const std::string &text) {
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

// "scheme://..." by its shape; the scheme itself is checked later.
bool looks_like_url(const std::string &text) {
    std::size_t colon = text.find("://");
    if (colon == std::string::npos || colon == 0) return false;
    for (std::size_t i = 0; i < colon; ++i) {
        char c = text[i];
        bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!(letter || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))))
            return false;
    }
    return true;
}

// The parts as parse_url leaves them: user, password and path percent-decoded, the host without
// IPv6 brackets, and port 0 when the URL gives none. The two flags tell a part that is present but
// empty from one that is absent.
struct url_parts {
    std::string scheme, user, password, host, path;
    bool has_user = false, has_password = false;
    int32_t port = 0;
};

// Lets unique_ptr release the URL handle, so each throw in parse_url frees it as well.
struct curl_url_deleter {
    void operator()(CURLU *u) const { curl_url_cleanup(u); }
};

// A part of the URL, percent-decoded where asked; false when the URL lacks it.
bool url_part(CURLU *u, CURLUPart part, unsigned flags, std::string &out) {
    // libcurl allocates the text and leaves it to the caller, hence the copy into out before
    // curl_free. When the part is missing, out keeps its former value; parse_url relies on that
    // for parts that start out empty.
    char *text = nullptr;
    CURLUcode rc = curl_url_get(u, part, &text, flags);
    // curl declines to decode an escape that stands for a control character.
    if (rc == CURLUE_URLDECODE) throw failure{"fetra: the URL holds a control character"};
    if (rc != CURLUE_OK || !text) return false;
    out = text;
    curl_free(text);
    return true;
}

// The URL as messages show it: nothing of its login, however a parser would split it.
std::string shown(const std::string &text) {
    const std::size_t scheme_end = text.find("://");
    const std::size_t at = text.rfind('@');
    if (scheme_end == std::string::npos || at == std::string::npos || at < scheme_end) return text;
    return text.substr(0, scheme_end + 3) + "***" + text.substr(at);
}

// The login ends at the authority's only '@'. One more, or one past the first '/', '?' or '#',
// leaves it to the parser where the password ends: the rest of it would become the host or
// the path, and reach the server and the messages.
void check_login_delimiter(const std::string &text) {
    const std::size_t start = text.find("://") + 3;
    const std::size_t at = text.find('@', start);
    if (at == std::string::npos) return;
    const std::size_t authority_end = text.find_first_of("/?#", start);
    if (text.find('@', at + 1) != std::string::npos || (authority_end != std::string::npos && at > authority_end))
        throw failure{"fetra: the URL holds an '@' that does not end its login; write an '@', '/', '?' or '#' of "
                      "the user, the password or the path as %40, %2F, %3F or %23"};
}

// A client that takes the path as URL text (curl, for HTTP): a '?' or '#' that an escape gave
// would start a query or a fragment there, and a '%' another escape, so the server would be
// asked for another file.
void check_url_text_path(const std::string &path) {
    // Expects the path already decoded: "/a%3Fb" arrives here as "/a?b" and is refused, with the
    // first such character named in the message.
    const std::size_t at = path.find_first_of("?#%");
    if (at == std::string::npos) return;
    throw failure{std::string("fetra: an HTTP path cannot carry '") + path[at] +
                  "' (the server would read another name); rename the file or copy it by another protocol"};
}

// Splits a URL into its parts or throws. The login's delimiters are checked on the raw text before
// libcurl sees it, because after the split one could no longer tell that a password had spilled
// into the host or the path. The scheme is settled next, since a later message depends on the
// protocol's row.
url_parts parse_url(const std::string &text) {
    url_parts p;
    check_login_delimiter(text);
    std::unique_ptr<CURLU, curl_url_deleter> u(curl_url());
    if (!u) throw failure{"fetra: out of memory"};
    // CURLU_NON_SUPPORT_SCHEME makes libcurl accept a scheme it has no transfer for itself;
    // whether fetra has one is decided by protocol_named just below.
    CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (rc != CURLUE_OK)
        throw failure{"fetra: '" + shown(text) + "' is not a URL fetra can use: " + curl_url_strerror(rc)};
    url_part(u.get(), CURLUPART_SCHEME, 0, p.scheme);
    const protocol *proto = protocol_named(p.scheme);
    if (!proto) throw failure{"fetra: no transfer for '" + p.scheme + "://' (" + protocol_names() + ")"};
    p.has_user = url_part(u.get(), CURLUPART_USER, CURLU_URLDECODE, p.user);
    p.has_password = url_part(u.get(), CURLUPART_PASSWORD, CURLU_URLDECODE, p.password);
    // Receives parts whose mere presence is the error. libcurl splits the login options off at a
    // ';' for some schemes, so without this check a piece of the login would be dropped silently.
    std::string ignored;
    if (url_part(u.get(), CURLUPART_OPTIONS, 0, ignored))
        throw failure{"fetra: the URL's login holds ';', which no transfer takes (write it %3B)"};
    url_part(u.get(), CURLUPART_HOST, 0, p.host);
    // libcurl returns an IPv6 host in brackets and its zone as a separate part. Both are joined
    // into the plain form: "[fe80::1%25eth0]" becomes "fe80::1%eth0". Later code recognises an
    // IPv6 address by the ':' in the host.
    if (p.host.size() >= 2 && p.host.front() == '[' && p.host.back() == ']') {
        p.host = p.host.substr(1, p.host.size() - 2);
        std::string zone;
        if (url_part(u.get(), CURLUPART_ZONEID, 0, zone)) p.host += "%" + zone;
    }
    std::string port;
    if (url_part(u.get(), CURLUPART_PORT, 0, port))
        p.port = static_cast<int32_t>(number_in(port.c_str(), 1, 65535, "the URL's port"));
    // Both parts are asked for undecoded, before the path. An escaped %3F or %23 belongs to the
    // path and does not reach this test; the HTTP message leaves out the advice to use those
    // escapes because check_url_text_path would refuse the decoded characters.
    if (url_part(u.get(), CURLUPART_QUERY, 0, ignored) || url_part(u.get(), CURLUPART_FRAGMENT, 0, ignored))
        throw failure{proto->url_text_path ? "fetra: a URL with '?' or '#' names no file"
                           : "fetra: a URL with '?' or '#' names no file (write them %3F and %23)"};
    url_part(u.get(), CURLUPART_PATH, CURLU_URLDECODE, p.path);
    // Runs on the decoded texts and is a second net behind url_part: has_control counts 0x7f as a
    // control character too, and an escape such as %7F yields one.
    if (has_control(p.user) || has_control(p.password) || has_control(p.path))
        throw failure{"fetra: the URL holds a control character"};
    if (p.host.empty()) throw failure{"fetra: the URL '" + shown(text) + "' names no host"};
    return p;
}

// The remote path in the form each protocol's server takes it.
std::string remote_path_of(const url_parts &u, bool put) {
    // A URL's path starts with '/', which may only separate it from the host. Where the slash is
    // dropped, "/a/b" becomes "a/b" and "//abs" becomes "/abs". In the home form, "/~/x" becomes
    // "x", "/~" becomes an empty path, and "/etc/x" stays as it is. The scheme must be a known
    // one, as parse_url ensures, because the row is used without a null test.
    const std::string &path = u.path;
    const std::string without_slash = path.empty() ? path : path.substr(1);
    switch (protocol_named(u.scheme)->slash) {
    case leading_slash::dropped: return without_slash;
    // Here the upload to an IPv6 address keeps its slash; refused_character_line insists on the
    // same slash for this combination, so the two must change together.
    case leading_slash::added_but_v6_put: return put && u.host.find(':') != std::string::npos ? path : without_slash;
    case leading_slash::home:
        if (path == "/~" || path == "/~/") return "";
        return path.rfind("/~/", 0) == 0 ? path.substr(3) : path;
    case leading_slash::required: break;
    }
    return path;
}

std::string base_name(const std::string &path) {
    // Trailing slashes are taken off first, so "/a/b/" gives "b". The loop stops at one character,
    // which keeps "/" from being emptied; its name then comes out empty, as nothing follows the
    // slash.
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    std::size_t slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

// Fills the invocation from the URL and the local path. put says that the URL is the destination.
// It may set password_from to url and thereby overwrite what the options chose, so the caller has
// to remember the earlier value.
void apply_url(invocation &inv, const std::string &url_text, const std::string &local, bool put) {
    url_parts u = parse_url(url_text);
    const protocol &proto = *protocol_named(u.scheme);
    inv.protocol = u.scheme;
    inv.put = put;
    inv.from_url = true;
    inv.server = u.host;
    inv.has_server = true;
    inv.port = u.port;
    inv.has_user = u.has_user;
    inv.user = u.user;
    // The test is on the flag and not on the text, so an empty password in the URL counts as
    // given.
    if (u.has_password) {
        if (!proto.url_password)
            throw failure{"fetra: give the " + u.scheme +
                          " password with --password-prompt or --password-file, not in the URL"};
        inv.password = u.password;
        inv.password_from = password_source::url;
    }
    inv.remote_path = remote_path_of(u, put);
    inv.local_path = local;
    inv.has_local = inv.has_remote = true;
    if (local.empty()) throw failure{"fetra: the local path is empty"};
    if (inv.recursive) return;  // a tree's paths are the client's to place
    // An upload to a directory gets the local file's name: "/flash/cfg" sent to "/dir/" becomes
    // "/dir/cfg". An empty remote path, such as the one "/~" yields, counts as a directory too. A
    // download needs a file name in the URL.
    const bool remote_is_dir = inv.remote_path.empty() || inv.remote_path.back() == '/';
    if (put && remote_is_dir) {
        inv.remote_path += base_name(local);
    } else if (!put && remote_is_dir) {
        // A local directory is the library's to name the file in.
        throw failure{"fetra: the URL '" + shown(url_text) + "' names no file"};
    }
    // Stands after base_name has been appended, so that a '?', '#' or '%' in the local file's own
    // name is caught as well.
    if (proto.url_text_path) check_url_text_path(inv.remote_path);
}

// Every option the protocol does not read is refused, and so is what else it cannot take.
void check_against_protocol(const invocation &inv, const given_options &given, bool from_url) {
    const protocol &proto = *protocol_named(inv.protocol);
    const unsigned uses = proto.uses_of(inv.put);
    const std::string who = "fetra: " + inv.protocol + " " + (inv.put ? "put" : "get");
    struct need {
        int option;
        unsigned use;
    };
    // Ties each option to the bit a protocol's row must have for it. A new option that not every
    // protocol takes needs a row here as well as in kOptionHelp; otherwise it would be accepted
    // and not refused. uses belongs to one direction, so an option can be allowed for get and
    // refused for put.
    const need needs[] = {
        {opt_user, use_user},          {opt_port, use_port},           {opt_ifindex, use_interface},
        {opt_source_interface, use_interface}, {opt_recursive, use_recursive},
        {opt_compact, use_compact},    {opt_use_netns, use_netns},     {opt_password_prompt, use_password},
        {opt_password_file, use_password},   {opt_ca_file, use_ca_file},
    };
    for (const need &n : needs)
        if (given.has(n.option) && !(uses & n.use))
            throw failure{who + " does not use " + option_name(n.option)};
    // A user or port from the URL leaves no trace in given, so it is tested through the invocation
    // instead. Port 0 means that the URL named none.
    if (from_url) {
        if (inv.has_user && !(uses & use_user)) throw failure{who + " takes no user in the URL"};
        if (inv.port != 0 && !(uses & use_port)) throw failure{who + " does not use a port; give none in the URL"};
    }
    if (!inv.has_server) throw failure{who + " needs --server"};
    if (!inv.has_remote) throw failure{who + " needs --remote"};
    if (!inv.has_local) throw failure{who + " needs --local"};
    // scp and sftp match a remote path of a download as a pattern: "a?b" fetched "axb".
    if (proto.pattern_get && !inv.put) {
        const std::size_t at = inv.remote_path.find_first_of("*?[");
        if (at != std::string::npos)
            throw failure{who + " cannot carry '" + inv.remote_path[at] +
                          "' in the remote path: the client reads it as a pattern, which could fetch another file"};
    }
    if (inv.use_netns && inv.vrf.empty()) throw failure{"fetra: --use-netns needs --vrf"};
    // sudo resets the environment, so curl in the namespace would never see the bundle.
    if (inv.use_netns && given.has(opt_ca_file))
        throw failure{"fetra: --ca-file does not reach curl through sudo; leave out --use-netns"};
    // A digest is one file's: a tree has none, and the compaction writes an image of its own.
    if (inv.digest && (inv.recursive || inv.compact))
        throw failure{std::string("fetra: --") + (inv.digest->kind == digest_kind::sha256 ? "sha256" : "sha512") +
                      " checks one file as it is copied; leave out " + (inv.recursive ? "--recursive" : "--compact")};
}

// The help of every command and fetra's usage: the options, and which protocols take each, are
// read from the same rows that refuse the others, so that no help offers a refused option.
struct option_help {
    // Holds one or more use bits; a protocol is listed when it has any of them. in_copy and
    // in_protocol choose the help texts a row appears in. A row with both false shows up in fetra
    // --help alone, like --version or the line that joins the two digests.
    unsigned use;  // 0: every protocol
    bool in_copy, in_protocol;
    const char *words, *text;
    // fetra --help's text, where it differs: "@" stands for the protocols that use the option;
    // kNotInUsage: fetra --help leaves the option out.
    const char *usage = nullptr;
};
// Compared by address and not by content, so a row must name this very constant to be left out of
// fetra --help. A null usage means something else: the row's ordinary text is used there.
constexpr const char *kNotInUsage = "";
const option_help kOptionHelp[] = {
    {0, false, true, "--server HOST", "server name or address (IPv6 without brackets)"},
    {0, false, true, "--remote PATH", "file on the server"},
    {0, false, true, "--local PATH", "local file: the source of put, the destination of get"},
    {use_port, false, true, "--port N", "server port, 1 to 65535", "server port, 1 to 65535 (@)"},
    {use_user, false, true, "--user NAME", "user name on the server", "user name on the server (@)"},
    {0, true, true, "--vrf NAME", "routing context (VRF) to copy in"},
    {use_interface, true, true, "--source-interface NAME", "interface the copy leaves from",
     "interface the copy leaves from (@)"},
    {use_interface, true, true, "--ifindex N", "the same, by its index"},
    {use_password, true, true, "--password-prompt", "ask for the server's password",
     "ask for the server's password (@): on the terminal\n"
     "without echo, or one line of standard input if not a terminal"},
    {use_password, true, true, "--password-file FILE", "read it from FILE's first line (chmod 600)",
     "read it from the first line of FILE, which must be your own\n"
     "and neither readable nor writable by others (chmod 600)"},
    {use_recursive, true, true, "-r, --recursive", "copy a directory tree", "copy a directory tree (@)"},
    {use_compact, true, true, "--compact ARG", "compact the image on arrival, ARG for the tool",
     "compact the image on arrival, ARG for the tool (@)"},
    {use_netns, true, true, "--use-netns", "run the stock client in the VRF's namespace",
     "run the stock client in the VRF's network namespace (@; needs --vrf)"},
    {use_ca_file, true, true, "--ca-file FILE", "trust the CA certificates in FILE (CURL_CA_BUNDLE)",
     "trust the CA certificates in FILE, for a private CA (@;\nsets CURL_CA_BUNDLE for the copy)"},
    {0, true, true, "--sha256 HEX", "land a download (send an upload) only if its digest is HEX", kNotInUsage},
    {0, true, true, "--sha512 HEX", "the same with a SHA-512 digest", kNotInUsage},
    {0, false, false, "--sha256 HEX, --sha512 HEX",
     "the file's digest: a download lands only when its bytes match\n"
     "(else the old file stays), an upload is sent only when the\n"
     "local file matches (not with --recursive or --compact)"},
    {0, true, true, "--debug", "print the library's trace lines"},
    {0, true, true, "--quiet", "no progress, on a terminal either", "no progress, on a terminal either (off a terminal there is none)"},
    {0, true, true, "-h, --help", "this text", "this text; after a command, that command's help"},
    {0, false, false, "--version", "fetra's version"},
};

// An option's words in a column of their own, its text from column kTextColumn on; words too
// wide for the column stand on a line of their own.
constexpr std::size_t kWordsWidth = 24, kTextColumn = 2 + kWordsWidth + 1;
// fetra --help breaks the protocols of an option that would take its line past this column.
constexpr std::size_t kUsageWidth = 88;

// Words of up to 24 characters share a line with their text: "--server HOST" takes columns up to
// 15 and gets 12 blanks to reach 27. "--sha256 HEX, --sha512 HEX" has 26 and puts its text on the
// next line. Each newline inside the text is followed by the same indent, so callers break lines
// with a bare '\n'.
void append_option_line(std::string &out, const char *words, const std::string &text) {
    const std::string indent(kTextColumn, ' ');
    out += "  ";
    out += words;
    const std::size_t used = 2 + std::strlen(words);
    out += used < kTextColumn ? std::string(kTextColumn - used, ' ') : "\n" + indent;
    for (char c : text) out += c == '\n' ? "\n" + indent : std::string(1, c);
    out += '\n';
}

// The protocols that use an option, as fetra --help names them: "all but tftp" when all others
// use it both ways; else each, those that use it one way only last, with the direction.
std::string users_in_usage(unsigned use) {
    // Each protocol goes into exactly one of three lists, depending on whether it uses the option
    // both ways, one way or not at all. "all but" is chosen when one protocol lacks the option and
    // none uses it one way only, as a direction could not be expressed in that form.
    std::string both, one, lacking;
    int lacking_count = 0;
    for (const protocol &p : protocols()) {
        const bool get = p.get_uses & use, put = p.put_uses & use;
        std::string &list = get && put ? both : get || put ? one : lacking;
        list += (list.empty() ? "" : ", ") + std::string(p.name) + (get && put ? "" : get ? " get" : put ? " put" : "");
        lacking_count += !get && !put;
    }
    if (lacking_count == 1 && one.empty()) return "all but " + lacking;
    return both + (both.empty() || one.empty() ? "" : ", ") + one;
}

// The text with the protocols in place of "@", broken at the last blank among them that keeps
// the line within kUsageWidth.
std::string with_users(const std::string &text, unsigned use) {
    const std::size_t at = text.find('@');
    if (at == std::string::npos) return text;
    std::string users = users_in_usage(use);
    // Measures the line that holds '@', as the text may have several. In "server port, 1 to 65535
    // (@)" the '@' is at offset 25, so the names start at column 52. The rest of the line fills 53
    // columns, which leaves 35 for the names before they are broken.
    const std::size_t line_start = text.rfind('\n', at) == std::string::npos ? 0 : text.rfind('\n', at) + 1;
    const std::size_t line_end = std::min(text.find('\n', at), text.size());
    const std::size_t start_column = kTextColumn + (at - line_start);
    // Searches the blanks from the right and turns the first one that fits into a newline, which
    // append_option_line then indents. At most one break is made, and none if no blank fits. The
    // blank > 0 test also keeps blank - 1 from wrapping.
    if (kTextColumn + (line_end - line_start - 1) + users.size() > kUsageWidth)
        for (std::size_t blank = users.rfind(' '); blank != std::string::npos && blank > 0; blank = users.rfind(' ', blank - 1))
            if (start_column + blank <= kUsageWidth) {
                users[blank] = '\n';
                break;
            }
    return text.substr(0, at) + users + text.substr(at + 1);
}

// The URLs, two to a line where both fit their column.
std::string url_lines() {
    constexpr std::size_t kColumn = 38;
    std::string out;
    const auto all = protocols();
    // The index moves by two when a pair is printed, the second step being the ++i inside the
    // body. Both URLs must be shorter than 38 characters, which leaves at least one blank between
    // the columns.
    for (std::size_t i = 0; i < all.size(); ++i) {
        out += "  ";
        out += all[i].url;
        if (i + 1 < all.size() && std::strlen(all[i].url) < kColumn && std::strlen(all[i + 1].url) < kColumn) {
            out += std::string(kColumn - std::strlen(all[i].url), ' ');
            out += all[++i].url;
        }
        out += '\n';
    }
    return out;
}

// Joins fixed paragraphs with parts made from the protocol rows. The exit codes listed near its
// end are plain text, so a change to exit_code_of has to be repeated there by hand.
std::string usage_text() {
    std::string out = std::string(kShortUsage) +
                      "\n"
                      "Copies one file between this host and a server through libfetra.\n"
                      "\n"
                      "copy: one of SOURCE and DEST is a URL, the other a local path; a URL as SOURCE downloads,\n"
                      "as DEST uploads. A local DEST that is a directory receives the file under its own name.\n" +
                      url_lines() +
                      "An IPv6 address goes in brackets (scp://[2001:db8::1]/f); %XX escapes are decoded ('@', '/'\n"
                      "and '?' of a user, password or path are written %40, %2F and %3F). TFTP and\n"
                      "FTP paths are relative to the server's directory (ftp://HOST//abs for an absolute one); SFTP\n"
                      "and SCP paths are absolute, /~/PATH relative to the user's home. A user in the URL makes\n"
                      "fetra ask for the password when standard input is a terminal, unless --password-file gives\n"
                      "it (an empty answer: none held).\n"
                      "\n"
                      "PROTOCOL get|put: " +
                      protocol_names() +
                      "; get copies from the server to here,\n"
                      "put from here to the server.\n";
    // The first pass takes the rows for the PROTOCOL form alone, which belong under the paragraph
    // just written. The second takes all the others, including those that neither form's own help
    // shows.
    for (bool both_forms : {false, true}) {
        if (both_forms) out += "\nOptions of both forms, each refused by a protocol that does not use it:\n";
        for (const option_help &o : kOptionHelp) {
            if (o.usage == kNotInUsage || both_forms == (o.in_protocol && !o.in_copy)) continue;
            append_option_line(out, o.words, with_users(o.usage ? o.usage : o.text, o.use));
        }
    }
    out += "\n"
           "\n"
           "Exit status:\n"
           "  0      copied\n"
           "  1      the copy failed (the result is printed)\n"
           "  2      usage error\n"
           "  3      the login was refused, or aborted at the password prompt (-2)\n"
           "  4      refused before anything ran (COPY_ERR_NO_SHELL, or -1 with no password dialogue)\n"
           "  5      the file's digest did not match (--sha256, --sha512)\n"
           "  6      the local file cannot be read, or no new file can be made beside it\n"
           "  128+N  ended by signal N (130 Ctrl-C, 143 SIGTERM, 129 SIGHUP): the copy and its\n"
           "         processes are ended, and a download's destination is left as it was\n";
    return out;
}

// The pointers in the list are appended as they are, so name, url, paths and example of a row must
// not be null. An option used one way only gets " (get)" or " (put)" after its text, and one used
// in neither direction is left out.
std::string protocol_help_text(const protocol &p) {
    std::string out;
    for (const char *piece : {"usage: fetra ", p.name, " get|put --server HOST --remote PATH --local PATH [options]\n",
                              "       fetra copy ", p.url, " LOCAL    (get)\n", "       fetra copy LOCAL ", p.url,
                              "    (put)\n\n", "get copies the file from the server to here, put from here to ",
                              "the server.\n", p.paths, "\n\n"})
        out += piece;
    for (const option_help &o : kOptionHelp) {
        if (!o.in_protocol) continue;
        const bool get = o.use == 0 || (p.get_uses & o.use), put = o.use == 0 || (p.put_uses & o.use);
        if (get || put) append_option_line(out, o.words, std::string(o.text) + (get && put ? "" : get ? " (get)" : " (put)"));
    }
    out += "\nExample:\n  ";
    out += p.example;
    out += '\n';
    return out;
}

std::string copy_help_text() {
    std::string out = "usage: fetra copy SOURCE DEST [options]\n\n"
                      "One of SOURCE and DEST is a URL, the other a local path: a URL as SOURCE downloads,\n"
                      "as DEST uploads. A local DEST that is a directory receives the file under its own\n"
                      "name; so does a URL whose path ends in '/'.\n";
    for (const protocol &p : protocols()) {
        out += "  ";
        out += p.url;
        out += '\n';
    }
    out += "IPv6 addresses go in brackets; %XX escapes are decoded. A user in the URL makes fetra ask\n"
           "for the password on the terminal, unless --password-file gives it.\n\n"
           "Options, each refused by a protocol that does not use it:\n";
    // Names the protocols after each option because the URL's scheme, and with it the protocol, is
    // not known here. Using an option in one direction is enough to be listed. Rows with use 0
    // apply to every protocol and get no list.
    for (const option_help &o : kOptionHelp) {
        if (!o.in_copy) continue;
        std::string users;
        for (const protocol &p : protocols()) {
            if (o.use == 0 || !((p.get_uses | p.put_uses) & o.use)) continue;
            if (!users.empty()) users += ", ";
            users += p.name;
        }
        if (!users.empty()) users = " (" + users + ")";
        append_option_line(out, o.words, o.text + users);
    }
    out += "\nExamples:\n"
           "  fetra copy tftp://192.0.2.10/images/sw.bin /flash/\n"
           "  fetra copy /flash/cfg scp://admin@192.0.2.10/~/backup/cfg --vrf mgmt\n";
    return out;
}

// Brings -r and --recursive to one id before looking, so "-r --recursive" is refused as given
// twice. The letter itself is recorded besides.
void set_once(given_options &given, int id) {
    const int canonical = id == 'r' ? opt_recursive : id == 'h' ? opt_help : id;
    if (given.has(canonical)) throw failure{"fetra: " + option_name(id) + " is given twice"};
    given.ids.push_back(canonical);
    if (canonical != id) given.ids.push_back(id);
}

// The words after the subcommand, beside what they set in the invocation.
struct option_words {
    // source_interface stays a name here until all options are read. read_options can then report
    // a clash with --ifindex before it looks the interface up.
    given_options given;
    std::vector<std::string> positional;
    std::string source_interface;
};

// Stores one option's value. v is getopt's optarg and is null for an option without an argument,
// so only the cases declared with required_argument may read it. Repeats have been refused by
// set_once before this runs.
void take_option(invocation &inv, option_words &words, int id, const char *v) {
    switch (id) {
    case opt_server: inv.server = v; inv.has_server = true; break;
    case opt_local: inv.local_path = v; inv.has_local = true; break;
    case opt_remote: inv.remote_path = v; inv.has_remote = true; break;
    case opt_port: inv.port = static_cast<int32_t>(number_in(v, 1, 65535, "--port")); break;
    case opt_user: inv.user = v; inv.has_user = true; break;
    case opt_vrf: inv.vrf = v; break;
    case opt_ifindex: inv.ifindex = static_cast<uint32_t>(number_in(v, 1, UINT32_MAX, "--ifindex")); break;
    case opt_source_interface: words.source_interface = v; break;
    case opt_debug: inv.debug = true; break;
    case opt_quiet: inv.quiet = true; break;
    case 'r':
    case opt_recursive: inv.recursive = true; break;
    // The flag is kept apart from the argument, so an empty ARG still asks for the compaction.
    case opt_compact: inv.compact = true; inv.compact_arg = v; break;
    case opt_use_netns: inv.use_netns = true; break;
    case opt_password_prompt: inv.password_from = password_source::prompt; break;
    case opt_password_file: inv.password_from = password_source::file; inv.password_file = v; break;
    case opt_ca_file: inv.ca_file = v; break;
    case opt_sha256:
    case opt_sha512: {
        // --sha256 and --sha512 have different ids, so set_once lets one of each through; this
        // test is what stops the second.
        if (inv.digest) throw failure{"fetra: give one digest"};
        std::string why;
        inv.digest = parse_digest(id == opt_sha256 ? digest_kind::sha256 : digest_kind::sha512, v, &why);
        if (!inv.digest) throw failure{"fetra: " + why};
        break;
    }
    }
}

// getopt_long over the words after the subcommand, as if they were a program's own.
option_words read_options(int argc, char *const argv[], int rest, invocation &inv) {
    // getopt skips element 0 as the program's name and wants a null pointer at the end. The words
    // are copied to a vector because getopt_long reorders them to bring operands to the back, and
    // the caller's argv should keep its order.
    std::vector<char *> words{argv[0]};
    for (int i = rest; i < argc; ++i) words.push_back(argv[i]);
    words.push_back(nullptr);
    const int count = static_cast<int>(words.size()) - 1;
    option_words out;
    optind = 0;  // a full restart of getopt, for each parse
    opterr = 0;
    for (;;) {
        // The leading ':' in the option string makes a missing value return ':' instead of '?', so
        // that the two errors get different messages. getopt_long also accepts unambiguous
        // abbreviations such as "--serv"; they arrive as the same id, and the check for repeats
        // holds for them too.
        int id = getopt_long(count, words.data(), ":r", kLongOptions, nullptr);
        if (id == -1) break;
        if (id == ':') throw failure{"fetra: " + option_name(optopt) + " needs a value"};
        if (id == '?') {
            // For an unknown letter optopt holds that letter, as in "-x". For an unknown long word
            // it is 0, and the word is the one getopt has just stepped over, at optind - 1.
            const std::string word = optopt ? std::string("-") + static_cast<char>(optopt) : words[optind - 1];
            throw failure{"fetra: unknown option '" + word + "' (see fetra --help)"};
        }
        set_once(out.given, id);
        take_option(inv, out, id, optarg);
    }
    for (int i = optind; i < count; ++i) out.positional.push_back(words[i]);

    // Order matters: both exclusions are tested before the interface is looked up, because the
    // lookup writes inv.ifindex and would replace the number --ifindex had set.
    if (out.given.has(opt_password_prompt) && out.given.has(opt_password_file))
        throw failure{"fetra: --password-prompt and --password-file exclude each other"};
    if (out.given.has(opt_ifindex) && out.given.has(opt_source_interface))
        throw failure{"fetra: --ifindex and --source-interface exclude each other"};
    if (!out.source_interface.empty() || out.given.has(opt_source_interface)) {
        // if_nametoindex returns 0 when no such interface exists, an empty name included. That
        // matches the range of --ifindex, which starts at 1, so 0 remains free to mean that no
        // interface was chosen.
        inv.ifindex = if_nametoindex(out.source_interface.c_str());
        if (inv.ifindex == 0) throw failure{"fetra: no interface named '" + out.source_interface + "'"};
    }
    return out;
}

// fetra copy SOURCE DEST: the server, the user and the remote path come from the URL.
void take_copy_operands(invocation &inv, const option_words &words) {
    // substr(2) takes off the leading "--", so the message speaks of "server" first and then of
    // "--server".
    for (int id : {opt_server, opt_local, opt_remote, opt_port, opt_user})
        if (words.given.has(id))
            throw failure{"fetra: copy takes " + option_name(id).substr(2) + " from SOURCE and DEST, not from " +
                          option_name(id)};
    const std::vector<std::string> &positional = words.positional;
    if (positional.size() != 2)
        throw failure{"fetra: copy needs SOURCE and DEST, one of them a URL (see fetra --help)"};
    const bool source_url = looks_like_url(positional[0]), dest_url = looks_like_url(positional[1]);
    if (source_url && dest_url) throw failure{"fetra: both SOURCE and DEST are URLs; one of them must be a local path"};
    if (!source_url && !dest_url) throw failure{"fetra: neither SOURCE nor DEST is a URL (scheme://host/path)"};
    // apply_url replaces password_from when the URL carries a password. Only the value saved here
    // shows that --password-prompt or --password-file was given as well, which is then refused
    // rather than one source winning quietly.
    const password_source before = inv.password_from;
    if (source_url) apply_url(inv, positional[0], positional[1], false);
    else apply_url(inv, positional[1], positional[0], true);
    if (inv.password_from == password_source::url && before != password_source::none)
        throw failure{"fetra: the URL holds the password already"};
    check_against_protocol(inv, words.given, true);
    // A user of a protocol that takes a password: ask for it at the terminal, as a copy tool does.
    if (inv.has_user && inv.password_from == password_source::none &&
        password_use_of(inv.protocol, inv.put) != password_use::none)
        inv.password_from = password_source::terminal;
}

// The subcommand and, for PROTOCOL get|put, the direction; true for copy.
bool read_command(int argc, char *const argv[], invocation &inv) {
    if (argc < 2) throw failure{std::string(kShortUsage) + "(fetra --help tells more)"};
    const std::string first = argv[1];
    if (first == "copy") return true;
    if (!protocol_named(first)) throw failure{"fetra: unknown command '" + first + "' (see fetra --help)"};
    if (argc < 3 || (std::strcmp(argv[2], "get") != 0 && std::strcmp(argv[2], "put") != 0))
        throw failure{"fetra: " + first + " needs get or put"};
    inv.protocol = first;
    inv.put = std::strcmp(argv[2], "put") == 0;
    return false;
}

} // namespace

// Built during static initialization, so protocols() and protocol_names() must be usable that
// early. Code that runs in another source file's static initialization must not rely on this text
// being there yet.
const std::string kUsage = usage_text();

// Takes any word: one that is neither copy nor a protocol gets the general usage, so asking for
// help never ends in an error.
std::string help_of(const std::string &command) {
    if (command == "copy") return copy_help_text();
    if (const protocol *p = protocol_named(command)) return protocol_help_text(*p);
    return kUsage;
}

namespace {

// Help and version win wherever they stand, before any error in what surrounds them.
bool help_or_version(int argc, char *const argv[], parsed &out) {
    // Looks at the raw words before getopt does. The scan stops at "--", after which words are
    // operands, and a bare "help" counts only as the first word. "fetra scp get --help" and "fetra
    // help scp" both give scp's help, while "fetra --help" gives the general text.
    for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
        const bool help_word = i == 1 && std::strcmp(argv[i], "help") == 0;
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0 || help_word) {
            out.inv.what = action::help;
            out.exit_code = 0;
            // After a command (or as "fetra help COMMAND"), that command's own help.
            const char *named = help_word ? (argc > 2 ? argv[2] : nullptr) : i > 1 ? argv[1] : nullptr;
            out.message = named ? help_of(named) : kUsage;
            return true;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            out.inv.what = action::version;
            out.exit_code = 0;
            out.message = std::string("fetra ") + FETRA_VERSION + "\n";
            return true;
        }
    }
    return false;
}

} // namespace

// On a failure the invocation may be partly filled and must not be used; the exit code and the
// message say what happened. Exceptions other than failure, such as bad_alloc, pass through to the
// caller.
parsed parse_command_line(int argc, char *const argv[]) {
    parsed out;
    if (help_or_version(argc, argv, out)) return out;
    invocation &inv = out.inv;
    try {
        const bool copy = read_command(argc, argv, inv);
        const option_words words = read_options(argc, argv, copy ? 2 : 3, inv);
        if (copy) {
            take_copy_operands(inv, words);
        } else {
            if (!words.positional.empty())
                throw failure{"fetra: unexpected '" + words.positional.front() + "' (see fetra --help)"};
            check_against_protocol(inv, words.given, false);
        }
        // The file system is consulted after the command line has proved consistent. S_ISREG is
        // needed besides access because a directory can pass the read test as well.
        if (words.given.has(opt_ca_file)) {
            struct stat st;
            if (stat(inv.ca_file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || access(inv.ca_file.c_str(), R_OK) != 0)
                throw failure{"fetra: cannot read the CA file '" + inv.ca_file + "'"};
        }
    } catch (const failure &f) {
        out.exit_code = 2;
        out.message = f.message + "\n";
    }
    return out;
}

// The request borrows its strings: each pointer leads into inv, which must outlive the request and
// stay unchanged while it is in use. A null user or vrf means none was given. The password, the
// digest, the CA file and the argument of --compact are not carried over.
copy_request to_request(const invocation &inv) {
    copy_request r = {};
    r.user = inv.has_user ? inv.user.c_str() : nullptr;
    r.server = inv.server.c_str();
    r.local_path = inv.local_path.c_str();
    r.remote_path = inv.remote_path.c_str();
    r.port = inv.port;
    r.debug = inv.debug;
    r.vrf = inv.vrf.empty() ? nullptr : inv.vrf.c_str();
    r.src_ifindex = inv.ifindex;
    r.recursive = inv.recursive;
    r.compact = inv.compact;
    r.use_netns = inv.use_netns;
    return r;
}

// A name that is no protocol yields none instead of failing, so this can be asked before the
// protocol has been checked.
password_use password_use_of(const std::string &protocol, bool put) {
    const auto *p = protocol_named(protocol);
    return p ? p->password_of(put) : password_use::none;
}

// Puts the file's first line into password, or a reason into error. error must be empty on entry,
// since an empty error is what marks the ownership and mode checks as passed. An empty first line
// succeeds with an empty password.
bool read_password_file(const std::string &path, std::string &password, std::string &error) {
    // O_NOFOLLOW refuses a symbolic link as the last part of the path. O_NONBLOCK keeps the open
    // from waiting for a writer if the path is a FIFO, which the check for a regular file then
    // turns away. O_CLOEXEC keeps the descriptor from programs started later.
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        error = "fetra: cannot open the password file '" + path + "': " + std::strerror(errno);
        return false;
    }
    struct stat st;
    // fstat asks about the descriptor and not the path, so the checks concern the very file that
    // is read below even if the name is given to another one meanwhile. The mask 077 covers every
    // permission of group and others: 0600 passes, 0640 does not.
    bool ok = fstat(fd, &st) == 0;
    if (!ok || !S_ISREG(st.st_mode)) error = "fetra: the password file '" + path + "' is no regular file";
    else if (st.st_uid != geteuid()) error = "fetra: the password file '" + path + "' is not your own";
    else if (st.st_mode & 077)
        error = "fetra: others may read or change the password file '" + path + "' (chmod 600 it)";
    ok = error.empty();
    std::string text;
    char buf[512];
    // Reads until a newline, the end of the file or more than 4096 bytes. As each read adds at
    // most 512, text never exceeds 4608 bytes. A read interrupted by a signal is repeated.
    for (ssize_t n; ok && (n = read(fd, buf, sizeof buf)) != 0;) {
        if (n < 0) {
            if (errno == EINTR) continue;
            error = "fetra: cannot read the password file '" + path + "': " + std::strerror(errno);
            ok = false;
            break;
        }
        text.append(buf, static_cast<std::size_t>(n));
        if (text.find('\n') != std::string::npos || text.size() > 4096) break;
    }
    close(fd);
    if (ok) {
        // Without a newline the whole text is the line. One '\r' before its end is dropped, so
        // "secret\r\n" from a file with DOS line ends gives "secret".
        std::size_t end = text.find('\n');
        if (end == std::string::npos) end = text.size();
        if (end > 0 && text[end - 1] == '\r') --end;
        password.assign(text, 0, end);
    }
    // The password stays only in the result.
    explicit_bzero(buf, sizeof buf);
    // explicit_bzero is used because a compiler may drop a plain memset of memory that is not read
    // again. It must come after assign, which copies the password out of text.
    explicit_bzero(text.data(), text.size());
    return ok;
}

void hide_url_password(char *text) {
    char *scheme_end = std::strstr(text, "://");
    if (!scheme_end) return;
    char *login = scheme_end + 3;
    // Between the login's first ':' and the text's last '@', whichever way a parser splits it.
    char *at = std::strrchr(login, '@');
    char *colon = std::strchr(login, ':');
    if (!at || !colon || colon > at) return;
    for (char *c = colon + 1; c < at; ++c) *c = '*';
}

// The same -1 gives two codes: exit_failed when the password dialogue held the copy, exit_refused
// otherwise. describe_result draws the same line in words, so the two should change together.
int exit_code_of(bool password_held, int result) {
    if (result == 0) return exit_copied;
    if (result == -2) return exit_login;
    // The dialogue's -1 follows a client that ran and failed; elsewhere nothing ran.
    if (result == COPY_ERR_NO_SHELL || (result == -1 && !password_held)) return exit_refused;
    return exit_failed;
}

namespace {

// The character as a message names it.
std::string character_named(unsigned char c) {
    // Blanks and control characters would be invisible between quotes, so they are described; a
    // tab comes out as "a control character (0x09)".
    if (c == ' ') return "a blank";
    if (c < 0x20 || c == 0x7f) {
        char text[40];
        std::snprintf(text, sizeof text, "a control character (0x%02x)", c);
        return text;
    }
    return std::string("'") + static_cast<char>(c) + "'";
}

// The first byte of text that is a blank, a control character or one of refused; -1: none.
int first_refused(const std::string &text, const char *refused) {
    // The tests before strchr are needed for a zero byte: strchr would find the terminator of
    // refused and report a match for the wrong reason. Since 0 can thus be returned as a refused
    // byte, callers must test for c >= 0 and not for c != 0.
    for (unsigned char c : text)
        if (c == ' ' || c < 0x20 || c == 0x7f || std::strchr(refused, c)) return c;
    return -1;
}

} // namespace

// The library's operand rules, seen from the fields fetra filled.
std::string refused_character_line(const invocation &inv) {
    const std::string who = inv.protocol + (inv.put ? " put" : " get");
    const std::string user = inv.from_url ? "the URL's user" : "--user", server = inv.from_url ? "the URL's host" : "--server",
                      remote = inv.from_url ? "the URL's path" : "--remote";
    struct field {
        std::string name;
        // A reference and not a copy, because the loop below compares addresses to recognise the
        // local path. Only that one gets the "./" advice, since "./-x" names the same file as
        // "-x".
        const std::string &value;
    };
    for (const field &f : {field{user, inv.user}, field{server, inv.server}, field{"the local path", inv.local_path},
                           field{remote, inv.remote_path}})
        if (!f.value.empty() && f.value[0] == '-')
            return "fetra: " + f.name + " begins with '-', which " + who + " would take for an option" +
                   (&f.value == &inv.local_path ? " (write ./" + f.value + ")" : "");
    if (int c = first_refused(inv.user, "@:/[]"); c >= 0)
        return "fetra: " + user + " holds " + character_named(static_cast<unsigned char>(c)) +
               ", which no user name of " + who + " may hold";
    // ':' is missing from this list, unlike the user's, because an IPv6 address holds it. Brackets
    // are refused, as the server is expected in the bare form that parse_url produces.
    if (int c = first_refused(inv.server, "@/?#[]"); c >= 0)
        return "fetra: " + server + " holds " + character_named(static_cast<unsigned char>(c)) +
               ", which no host name or address may hold";
    const protocol &proto = *protocol_named(inv.protocol);
    if (proto.local_colon) {
        // With no '/' in the path, slash is npos and any ':' counts as coming first. "a:b" is
        // refused, while "./a:b" and "dir/a:b" pass.
        const std::size_t colon = inv.local_path.find(':'), slash = inv.local_path.find('/');
        if (colon != std::string::npos && colon < slash)
            return "fetra: the local path holds ':' before any '/', so scp would take it for a remote one (write ./" +
                   inv.local_path + ")";
    }
    // Indexing an empty remote path yields the terminating zero, which is not '/', so an empty
    // path is refused here too wherever the slash is required.
    const bool v6_put = inv.put && inv.server.find(':') != std::string::npos;
    if ((proto.slash == leading_slash::required || (proto.slash == leading_slash::added_but_v6_put && v6_put)) &&
        inv.remote_path[0] != '/')
        return "fetra: " + remote + " must begin with '/' for " + who +
               (proto.slash == leading_slash::added_but_v6_put ? " to an IPv6 address" : "");
    if (inv.use_netns && (inv.vrf[0] == '-' || inv.vrf.find('/') != std::string::npos))
        return "fetra: --vrf '" + inv.vrf + "' names no network namespace (it begins with '-' or holds '/')";
    return "";
}

// Words a result for the user, taking the named codes first. protocol may be unknown, in which
// case the generic wording at the end applies.
std::string describe_result(const std::string &protocol, bool password_held, int result) {
    switch (result) {
    case COPY_ERR_NOT_RESOLVED: return "COPY_ERR_NOT_RESOLVED (0x40870001)";
    case COPY_ERR_FORK: return "COPY_ERR_FORK (0x40870002): the client's process could not be made";
    case COPY_ERR_EXEC: return "COPY_ERR_EXEC (0x40870003): the client could not be started";
    case COPY_ERR_FAILED: return "COPY_ERR_FAILED (0x40870004): the copy failed";
    case COPY_ERR_NO_SHELL: return "COPY_ERR_NO_SHELL (0x40870005): the command was not run";
    // The dialogue prints what failed before it returns -1; the guarded runner's -1 is a refusal
    // (printed too) or a client that never ran.
    case -1: return password_held ? "the failure shown above (-1)" : "refused before anything ran, or the client did not start (-1)";
    case -2: return "wrong password or aborted (-2)";
    }
    const auto *p = protocol_named(protocol);
    if (p && p->tool && result > 0) {
        // A positive result is read as a wait status: 512 is a multiple of 256 and means exit
        // status 2, while 9 means ended by signal 9. A value such as 137 fits neither form and
        // falls through to the lines below.
        if (result % 256 == 0) return std::string(p->tool) + " exited with status " + std::to_string(result / 256);
        if (result < 128) return std::string(p->tool) + " was ended by signal " + std::to_string(result);
    }
    if (password_held && result > 0 && result < 256) return "the client exited with status " + std::to_string(result);
    return "result " + std::to_string(result);
}

} // namespace fetra_cli
