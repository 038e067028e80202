// libFuzzer target: bytes become a copy request (and the shell's held password, the platform's
// tools, the client's end), and every transfer is called with it. No client really runs: the
// spawn is a recording stand-in of this program's own, and the wait answers with the end the
// input chose. Each recorded argument vector is checked against the request:
//   - every value reaches its client whole: as one argument, or as one whole part of
//     user@host:path as scp and sftp split such a word;
//   - no word that a client parses as an option begins with '-' unless it is one of the
//     client's literal options that the library puts there (the platform tools that take
//     their words by position are exempt);
//   - no word shows a password (the request's or the held one), but for the FTP clients' last
//     word, which is how they take it: each password is fuzzed between markers of its own;
// and after every call nothing is left behind: descriptors, children, temporary files,
// signal dispositions and mask are as before, and no hidden file stays beside the destination.
// Absolute local paths are taken inside a private root and relative ones from a private
// working directory, so that parallel runs share no directory.
// A download's local word may be "./NAME", the destination's name in the private directory
// (".fetra-" and six letters or digits in the destination's directory) that the client runs
// in; the spawn stand-in makes that file as a client would, and only the library's rename may
// put it in place: a stand-in of this program's own records it and, so that no input changes
// the tree it names, removes the new file instead (or fails, as the input chooses).
//
// Input: 4 bytes of choices, then NUL-separated texts: user, password, server, local path,
// remote path, VRF, compaction argument, the held password.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <set>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "fetra.h"
#include "proc/dialogue.h"
#include "support.h"

extern char **environ;

namespace {

// A pid that no process can have: above the kernel's highest.
constexpr pid_t kFakePid = 0x7ffffff0;

struct spawned {
    std::vector<std::string> argv;
};
std::vector<spawned> runs;
int spawn_error = 0;  // what the stand-in spawn answers: 0, or the errno of a failed start
int end_status = 0;   // the wait status of every fake client

bool in_transfer = false;  // the rename stand-in acts only for the library
bool rename_fails = false;
std::vector<std::pair<std::string, std::string>> renames;

} // namespace

namespace {

std::string path_of(int dir) {
    if (dir == AT_FDCWD) return std::filesystem::current_path().string();
    char buf[4096];
    const ssize_t n = readlink(("/proc/self/fd/" + std::to_string(dir)).c_str(), buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "?";
}

std::string in_dir(int dir, const char *name) {
    if (name[0] == '/') return name;
    std::string path = path_of(dir);
    if (path.back() != '/') path += '/';
    return path + name;
}

} // namespace

// The library puts a downloaded file in place with renameat; libFuzzer's own renames go through.
extern "C" int renameat(int from_dir, const char *from, int to_dir, const char *to) {
    if (!in_transfer) return static_cast<int>(syscall(SYS_renameat, from_dir, from, to_dir, to));
    renames.emplace_back(in_dir(from_dir, from), in_dir(to_dir, to));
    if (rename_fails) {
        errno = EXDEV;
        return -1;
    }
    return unlinkat(from_dir, from, 0);
}

extern "C" int rename(const char *from, const char *to) {
    if (!in_transfer) return renameat(AT_FDCWD, from, AT_FDCWD, to);
    renames.emplace_back(from, to);
    if (rename_fails) {
        errno = EXDEV;
        return -1;
    }
    return unlink(from);
}

namespace {
std::string client_file;  // a download's: the file its client makes in a private directory
void make_client_file();
} // namespace

// The recording stand-in for the library's only way of starting a program.
extern "C" int posix_spawnp(pid_t *pid, const char *, const posix_spawn_file_actions_t *, const posix_spawnattr_t *,
                            char *const argv[], char *const[]) {
    if (!spawn_error) make_client_file();
    spawned s;
    for (char *const *a = argv; *a; ++a) s.argv.emplace_back(*a);
    runs.push_back(std::move(s));
    if (spawn_error) return spawn_error;
    *pid = kFakePid;
    return 0;
}

extern "C" pid_t waitpid(pid_t pid, int *status, int options) {
    if (pid == kFakePid) {
        if (status) *status = end_status;
        return pid;
    }
    return wait4(pid, status, options, nullptr);
}

namespace {

using testing_support::is_private_name;
using testing_support::process_state;
using testing_support::protocol;
using testing_support::snapshot;
using testing_support::way;

struct request_texts {
    std::string user, password, server, local, remote, vrf, compact_arg, held;
    bool get = false, recursive = false;  // the call's direction, the request's recursion
};

// How scp (and sftp) find the host in an operand: the first ':' outside brackets, unless a
// '/' comes first or the operand begins with ':'.
const char *scp_colon(const char *cp) {
    bool flag = false;
    if (*cp == ':') return nullptr;
    if (*cp == '[') flag = true;
    for (; *cp; ++cp) {
        if (*cp == '@' && cp[1] == '[') flag = true;
        if (*cp == ']' && cp[1] == ':' && flag) return cp + 1;
        if (*cp == ':' && !flag) return cp;
        if (*cp == '/') return nullptr;
    }
    return nullptr;
}

struct remote_operand {
    bool remote = false;
    std::string user, host, path;
};

remote_operand scp_split(const std::string &word) {
    remote_operand r;
    const char *colon = scp_colon(word.c_str());
    if (!colon) return r;
    r.remote = true;
    std::string host = word.substr(0, static_cast<std::size_t>(colon - word.c_str()));
    r.path = colon + 1;
    if (std::size_t at = host.rfind('@'); at != std::string::npos) {
        r.user = host.substr(0, at);
        host = host.substr(at + 1);
    }
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    r.host = host;
    return r;
}

[[noreturn]] void finding(const std::string &what, const std::vector<std::string> &argv) {
    std::fprintf(stderr, "finding: %s\nargv:\n", what.c_str());
    for (const std::string &a : argv) std::fprintf(stderr, "  [%s]\n", a.c_str());
    std::abort();
}

void expect(bool ok, const std::string &what, const std::vector<std::string> &argv) {
    if (!ok) finding(what, argv);
}

void expect_remote(const std::string &word, const request_texts &t, const std::vector<std::string> &argv) {
    remote_operand r = scp_split(word);
    expect(r.remote, "the remote operand names no host", argv);
    expect(r.user == t.user, "the user did not arrive whole", argv);
    expect(r.host == t.server, "the server did not arrive whole", argv);
    expect(r.path == t.remote, "the remote path did not arrive whole", argv);
}

// The words after the namespace prefix ("sudo", ["-n",] "ip", "netns", "exec", VRF), which
// must name the request's VRF as one word that ip cannot take for an option.
std::vector<std::string> after_prefix(const std::vector<std::string> &argv, const request_texts &t) {
    std::size_t i = 0;
    if (argv.size() > 5 && argv[0] == "sudo") {
        std::size_t at = argv[1] == "-n" ? 2 : 1;
        if (argv.size() > at + 3 && argv[at] == "ip" && argv[at + 1] == "netns" && argv[at + 2] == "exec") {
            const std::string &vrf = argv[at + 3];
            expect(vrf == t.vrf, "the VRF did not arrive whole", argv);
            expect(vrf.empty() || vrf[0] != '-', "the VRF word begins with '-'", argv);
            i = at + 4;
        }
    }
    return {argv.begin() + static_cast<std::ptrdiff_t>(i), argv.end()};
}

std::string base_name(const std::string &path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The last name of a path, trailing slashes aside.
std::string last_name(const std::string &path) {
    const std::size_t end = path.find_last_not_of('/');
    return end == std::string::npos ? "" : base_name(path.substr(0, end + 1));
}

// Where a download lands: the local path, or, when that is a directory, the remote path's last
// name inside it.
std::string destination_of(const request_texts &t) {
    struct stat st;
    if (stat(t.local.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return t.local;
    const std::string name = last_name(t.remote);
    if (name.empty() || name == "." || name == "..") return t.local;
    return t.local + (t.local.back() == '/' ? "" : "/") + name;
}

// The file that a download replaces: the destination, through its links.
std::string landed_at(const std::string &destination) {
    std::error_code ec;
    const std::filesystem::path p = std::filesystem::weakly_canonical(destination, ec);
    return ec ? destination : p.string();
}

// The new file in a private directory beside destination: DIR/.fetra-XXXXXX/NAME.
bool staged_beside(const std::string &word, const std::string &destination) {
    const std::filesystem::path w(word), d(destination);
    return w.filename() == d.filename() && w.parent_path().parent_path() == d.parent_path() &&
           is_private_name(w.parent_path().filename().string());
}

std::vector<std::string> staged_given;  // the words of the new files the clients of a call were given

// The request's local path, or for a download the file that the directory rule names, the new
// file in the private directory where the client runs, or "./" and the last name of a path
// that sftp writes in place from its directory.
bool local_word_ok(const std::string &word, const request_texts &t) {
    if (word == t.local) return true;
    if (!t.get) return false;
    const std::string destination = destination_of(t);
    if (word == destination || word == "./" + last_name(t.local)) return true;
    if (word != "./" + base_name(landed_at(destination))) return false;
    staged_given.push_back(word);
    return true;
}

// What a client does with its word: the file made in every private directory beside the
// destination (the library's, the only one there while it runs).
void make_client_file() {
    if (client_file.empty()) return;
    const std::filesystem::path at(client_file);
    std::error_code ec;
    for (std::filesystem::directory_iterator it(at.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
        if (!is_private_name(it->path().filename().string())) continue;
        const int fd = open((it->path() / at.filename()).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) close(fd);
    }
}

// The options that ssh's clients get from the library: the source address (the one address of
// the table's up interfaces, eth3's) and the limits on a silent server.
bool ssh_option(const std::string &value) {
    return value == "BindAddress=192.0.2.3" || value == "ConnectTimeout=30" || value == "ServerAliveInterval=15" ||
           value == "ServerAliveCountMax=4";
}

// scp and quen_scp: options from the library only, then the two operands in either order.
void check_scp(const std::vector<std::string> &w, const request_texts &t, const std::vector<std::string> &argv) {
    std::vector<std::string> operands;
    bool recursive = false;
    for (std::size_t i = 1; i < w.size(); ++i) {
        if (w[i] == "-o") {
            expect(i + 1 < w.size() && ssh_option(w[i + 1]), "-o with another option", argv);
            ++i;
        } else if (w[i] == "-r") {
            recursive = true;
        } else {
            expect(w[i].empty() || w[i][0] != '-', "a value taken for an option", argv);
            operands.push_back(w[i]);
        }
    }
    expect(recursive == t.recursive, "-r for a request that is not recursive, or none for one that is", argv);
    expect(operands.size() == 2, "not two operands", argv);
    const bool remote_first = scp_split(operands[0]).remote;
    expect_remote(operands[remote_first ? 0 : 1], t, argv);
    const std::string &local = operands[remote_first ? 1 : 0];
    expect(t.recursive ? local == t.local : local_word_ok(local, t), "the local path did not arrive whole", argv);
    expect(!scp_split(local).remote, "the local path names a host", argv);
}

// The compaction tool under sudo: its words by position.
void check_compactor(const std::vector<std::string> &w, const request_texts &t, const std::vector<std::string> &argv) {
    expect(w.size() >= 7, "too few words", argv);
    expect_remote(w[2], t, argv);
    expect(w[3] == t.local, "the local path did not arrive whole", argv);
}

// The TFTP tool: its words by position.
void check_tftp_tool(const std::vector<std::string> &w, const request_texts &t, const std::vector<std::string> &argv) {
    expect(w.size() == 9, "not nine words", argv);
    expect(w[2] == t.server && local_word_ok(w[4], t) && w[5] == t.remote, "a value did not arrive whole", argv);
}

// FTP's platform tool and stock client: words by position, the password last. A download names
// a file: the clients would land a directory's listing.
void check_ftp(const std::vector<std::string> &w, const request_texts &t, const std::vector<std::string> &argv) {
    expect(!t.get || (!t.remote.empty() && t.remote.back() != '/'), "a download of a path that names no file", argv);
    expect(w.size() == 10 || w.size() == 11, "not ten or eleven words", argv);
    expect(w[2] == t.server && w[3] == t.user && local_word_ok(w[4], t) && w[5] == t.remote,
           "a value did not arrive whole", argv);
    expect(w.back() == t.password, "the password did not arrive whole", argv);
}

// A path as sftp reads it back from the batch language: quotes removed, and inside double
// quotes the escapes of '"' and '\\' undone (sftp unescapes the latter for glob).
std::string sftp_unquoted(const std::string &word) {
    std::string out;
    bool quoted = false;
    for (std::size_t i = 0; i < word.size(); ++i) {
        const char c = word[i];
        if (c == '"') {
            quoted = !quoted;
        } else if (quoted && c == '\\' && i + 1 < word.size() && (word[i + 1] == '"' || word[i + 1] == '\\')) {
            out += word[++i];
        } else {
            out += c;
        }
    }
    return out;
}

// sftp and quen_sftp: the library's options, then user@host (the batch paths and the upload's
// password path, whose batch file names the paths), or the download's remote operand and local
// path written in the batch language.
void check_sftp(const std::vector<std::string> &w, const request_texts &t, const std::vector<std::string> &argv) {
    std::vector<std::string> operands;
    bool recursive = false;
    for (std::size_t i = 1; i < w.size(); ++i) {
        if (w[i] == "-o") {
            expect(i + 1 < w.size() && (ssh_option(w[i + 1]) || w[i + 1] == "BatchMode=no"), "-o with another option",
                   argv);
            ++i;
        } else if (w[i] == "-b") {
            expect(i + 1 < w.size() && (w[i + 1] == "-" || w[i + 1].rfind("/tmp/batchfile.", 0) == 0),
                   "-b with another file", argv);
            ++i;
        } else if (w[i] == "-o BatchMode=no") {
        } else if (w[i] == "-r") {
            recursive = true;
        } else {
            expect(w[i].empty() || w[i][0] != '-', "a value taken for an option", argv);
            operands.push_back(w[i]);
        }
    }
    expect(recursive == t.recursive, "-r for a request that is not recursive, or none for one that is", argv);
    const std::string host = t.user + "@" + t.server, host6 = t.user + "@[" + t.server + "]";
    if (operands.size() == 1) {
        expect(operands[0] == host || operands[0] == host6, "the target did not arrive whole", argv);
        return;
    }
    expect(operands.size() == 2, "not one or two operands", argv);
    remote_operand r = scp_split(operands[0]);
    expect(r.remote && r.user == t.user && r.host == t.server, "the user or server did not arrive whole", argv);
    expect(sftp_unquoted(r.path) == t.remote, "the remote path did not arrive whole", argv);
    const std::string local = sftp_unquoted(operands[1]);
    // Written in place, sftp runs in the destination's directory on "./" and its last name.
    expect(t.recursive ? local == t.local || local == "./" + last_name(t.local) : local_word_ok(local, t),
           "the local path did not arrive whole", argv);
}

// A URL path as curl takes it: blanks, control characters and bytes above 127 as %XX (curl
// refuses the first two raw), every other byte as given.
std::string url_path(const std::string &path) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (char ch : path) {
        const auto c = static_cast<unsigned char>(ch);
        if (c > 0x20 && c < 0x7f) out += ch;
        else out.append({'%', hex[c >> 4], hex[c & 0xf]});
    }
    return out;
}

// A URL of curl's: its scheme, then the server (in brackets for IPv6) and a port, then the
// remote path, which must be the request's as a URL path (after the "/" that HTTPS adds where it
// does). No credentials: curl reads them from its standard input.
void expect_url(const std::string &url, const request_texts &t, const std::vector<std::string> &argv) {
    std::string rest = url;
    bool https = false;
    if (rest.rfind("https://", 0) == 0) {
        https = true;
        rest = rest.substr(8);
    } else {
        expect(rest.rfind("http://", 0) == 0, "a URL without its scheme", argv);
        rest = rest.substr(7);
    }
    const std::size_t slash = rest.find('/');
    expect(slash != std::string::npos, "the URL has no path", argv);
    std::string authority = rest.substr(0, slash);
    const std::string path = rest.substr(slash);
    expect(authority.find('@') == std::string::npos || t.server.find('@') != std::string::npos,
           "credentials in a URL", argv);
    std::string host = authority;
    if (!host.empty() && host[0] == '[') {
        const std::size_t close = host.find(']');
        expect(close != std::string::npos, "an unclosed bracket", argv);
        host = host.substr(1, close - 1);
    } else if (std::size_t colon = host.rfind(':'); colon != std::string::npos) {
        host = host.substr(0, colon);
    }
    expect(host == t.server, "the server did not arrive whole", argv);
    const std::string encoded = url_path(t.remote);
    expect(path == encoded || (https && path == "/" + encoded), "the remote path did not arrive whole", argv);
}

// Every fuzzed password reaches the library between these markers, which no fixed text of the
// library holds (they are letters, so no check refuses them). A word shows a password when it
// holds a marker: its bytes alone would also be found inside the library's own words ("-proto"
// in "--proto") or across a word and a field, where no password was put.
constexpr const char *kOpen = "QZXJVW", *kClose = "WVJXZQ";

std::string marked(const std::string &password) { return password.empty() ? password : kOpen + password + kClose; }

// Whether another text of the request could have put a marker (or a piece of one) in a word.
bool marker_elsewhere(const request_texts &t) {
    for (const std::string *other : {&t.user, &t.server, &t.local, &t.remote, &t.vrf, &t.compact_arg})
        for (const char *piece : {"QZX", "ZXJ", "XJV", "JVW", "WVJ", "VJX", "JXZ", "XZQ"})
            if (other->find(piece) != std::string::npos) return true;
    return false;
}

bool shows_password(const std::string &word, const request_texts &t) {
    if (word.find(kOpen) == std::string::npos && word.find(kClose) == std::string::npos) return false;
    return !marker_elsewhere(t);
}

// curl parses options anywhere on its line: each value word follows the option it belongs to,
// and no other word begins with '-'. "-q" comes first, the only place where curl reads it: no
// .curlrc of the caller's steers the copy.
void check_curl(const std::vector<std::string> &w, const request_texts &t, const std::vector<std::string> &argv) {
    static const char *const flags[] = {"-f", "-g", "-#", "-4", "-6", "-v", "-L"};
    // The options whose one value the library always gives alike.
    static const std::pair<const char *, const char *> fixed[] = {
        {"--max-redirs", "5"}, {"--connect-timeout", "30"}, {"--speed-limit", "1"}, {"--speed-time", "60"},
        {"-w", "%{http_code}"}, {"-K", "-"}};
    int urls = 0;
    bool https = false, globbing_off = false;
    std::string redirects, protocol;  // --proto-redir's and --proto's values
    expect(w.size() > 1 && w[1] == "-q", "curl reads the caller's .curlrc", argv);
    for (std::size_t i = 2; i < w.size(); ++i) {
        const std::string &x = w[i];
        bool flag = false;
        for (const char *f : flags) flag = flag || x == f;
        globbing_off = globbing_off || x == "-g";
        if (flag) continue;
        const char *fixed_value = nullptr;
        for (const auto &[option, value] : fixed)
            if (x == option) fixed_value = value;
        const bool takes_value = fixed_value || x == "-o" || x == "-F" || x == "--url" || x == "--interface" ||
                                 x == "--proto-redir" || x == "--proto";
        if (!takes_value) {
            expect(x.empty() || x[0] != '-', "a value taken for an option", argv);
            expect_url(x, t, argv);
            https = https || x.rfind("https://", 0) == 0;
            ++urls;
            continue;
        }
        expect(i + 1 < w.size(), "an option without its value", argv);
        const std::string &v = w[++i];
        if (fixed_value) {
            expect(v == fixed_value, "another value of " + x, argv);
        } else if (x == "--proto-redir") {
            redirects = v;
        } else if (x == "--proto") {
            protocol = v;
        } else if (x == "--url") {
            expect_url(v, t, argv);
            https = https || v.rfind("https://", 0) == 0;
            ++urls;
        } else if (x == "-F") {
            // "filename=@" and the path, quoted (with '\' and '"' escaped) where curl would split it.
            std::string path = v.substr(std::min<std::size_t>(v.size(), 10));
            expect(v.rfind("filename=@", 0) == 0, "another form field", argv);
            if (path.size() >= 2 && path.front() == '"' && path.back() == '"') {
                std::string plain;
                for (std::size_t k = 1; k + 1 < path.size(); ++k) {
                    if (path[k] == '\\' && k + 2 < path.size()) ++k;
                    plain += path[k];
                }
                path = plain;
            } else {
                expect(path.find_first_of(";,\"\\") == std::string::npos, "an unquoted path curl would split", argv);
            }
            expect(path == t.local, "the local path did not arrive whole", argv);
        } else if (x == "-o") {
            expect(v == "/tmp/http_html_" + std::to_string(getpid()) || (t.get && local_word_ok(v, t)),
                   "the local path did not arrive whole", argv);
        }
    }
    expect(urls == 1, "not one URL", argv);
    // One protocol (the HTTP download may be upgraded to HTTPS by a redirect), and the URL taken
    // as it stands, never globbed into several transfers.
    expect(protocol == (https ? "=https" : t.get ? "=http,https" : "=http"), "another protocol allowed", argv);
    expect(globbing_off, "URL globbing left on", argv);
    // A redirect stays within the protocol asked for.
    expect(redirects.empty() || redirects == (https ? "=https" : "=http,https"), "redirects to another protocol", argv);
}

// Each client the library starts, by the base name of its program, and what its words must
// be. A transfer that starts a new client adds it here.
struct client_rule {
    const char *name;
    void (*check)(const std::vector<std::string> &words, const request_texts &, const std::vector<std::string> &argv);
};
const client_rule kClients[] = {
    {"scp", check_scp},
    {"quen_scp", check_scp},
    {"quen-tftp", check_tftp_tool},
    {"ftp", check_ftp},
    {"sftp", check_sftp},
    {"quen_sftp", check_sftp},
    {"curl", check_curl},
    {"cat", nullptr},  // the dialogue shows its own log
};

void check_run(const std::vector<std::string> &argv, const request_texts &t) {
    std::vector<std::string> w = after_prefix(argv, t);
    expect(!w.empty(), "no program", argv);
    // Every argument vector is readable by every local user: no word may show a password, but
    // for the FTP clients' last, which is their way of taking it.
    const std::size_t shown = base_name(w[0]) == "ftp" ? argv.size() - 1 : argv.size();
    for (std::size_t i = 0; i < shown; ++i) expect(!shows_password(argv[i], t), "the password in a word", argv);
    if (w[0] == "sudo" && w.size() > 1 && base_name(w[1]) == "compactor") {
        check_compactor(w, t, argv);
        return;
    }
    const std::string name = base_name(w[0]);
    for (const client_rule &c : kClients) {
        if (name != c.name) continue;
        if (c.check) c.check(w, t, argv);
        return;
    }
    finding("a program the fuzzer does not know: " + name, argv);
}

// The hidden names in the directories where a download may make its private directory: the
// local path's, its own when that is a directory, and that of the file its links name.
std::set<std::string> hidden_beside(const request_texts &t) {
    std::set<std::string> names;
    const std::size_t slash = t.local.rfind('/');
    const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : t.local.substr(0, slash);
    const std::string target = std::filesystem::path(landed_at(destination_of(t))).parent_path().string();
    for (const std::string &dir : {parent, t.local, target}) {
        std::error_code ec;
        for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (name[0] == '.') names.insert(dir + "/" + name);
        }
    }
    return names;
}

// What a copy may not change of the destination (a download's rename stand-in never replaces
// it): which file it is, its type and mode, and a file's content. Not a directory's times: the
// library's own files come and go in directories such as /tmp.
std::string identity(const std::string &path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return "none";
    std::string id = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + " " + std::to_string(st.st_mode);
    if (S_ISREG(st.st_mode)) {
        id += " " + std::to_string(st.st_size);
        if (st.st_size <= (1 << 20)) id += " " + testing_support::read_file(path);
        else id += " " + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
    }
    return id;
}

// A download that reported success put the new file its client was given onto the destination;
// no other call renames anything, nor does a tree's copy (a recursive one by scp or sftp).
void check_renames(int result, const request_texts &t, const std::string &destination, bool tree) {
    const std::vector<std::string> none;
    for (const auto &[from, to] : renames) {
        const std::vector<std::string> shown = {"rename", from, to};
        expect(t.get && !tree, "a rename that no single-file download made", shown);
        expect(to == landed_at(destination), "a rename onto another file than the destination", shown);
        expect(staged_beside(from, to), "a rename of a file that is not the new one beside the destination", shown);
        expect(staged_given.empty() ||
                   std::find(staged_given.begin(), staged_given.end(), "./" + base_name(from)) != staged_given.end(),
               "a rename of another file than the client was given", shown);
    }
    expect(renames.size() <= 1, "more than one rename", none);
    if (!staged_given.empty() && result == 0)
        expect(renames.size() == 1, "0 although the downloaded file was not put in place", staged_given);
    if (rename_fails && !renames.empty()) expect(result != 0, "0 although the rename failed", none);
}

std::string tools_dir, table_path;
// Everything the calls may write is under the run's own directory, so that runs in parallel
// (libFuzzer's workers, two checks on one machine) never see each other's files: a relative
// local path is taken from a working directory there, an absolute one from root.
std::string root, work_dir;

// The calls run in the private working directory; libFuzzer's own files stay relative to the
// directory it was started in.
class in_work_dir {
  public:
    in_work_dir() : back_(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        if (back_ < 0 || chdir(work_dir.c_str()) != 0) std::abort();
    }
    ~in_work_dir() {
        if (fchdir(back_) != 0) std::abort();
        close(back_);
    }
    in_work_dir(const in_work_dir &) = delete;
    in_work_dir &operator=(const in_work_dir &) = delete;

  private:
    int back_;
};

// The few places of a root that make a local path mean something: existing directories, a
// device; the rest names nothing yet.
void make_root(const std::string &dir) {
    for (const char *sub : {"", "/bin", "/tmp", "/etc", "/dev"}) std::filesystem::create_directories(dir + sub);
    testing_support::write_file(dir + "/etc/hosts", "127.0.0.1 localhost\n");
    if (mknod((dir + "/dev/null").c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0)
        testing_support::write_file(dir + "/dev/null", "");
}

void tool(const char *name, bool present) {
    const std::string path = tools_dir + "/" + name;
    if (present) testing_support::write_file(path, "", 0755);
    else std::remove(path.c_str());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // Removed with everything in it when the run ends.
    static testing_support::temp_dir made;
    tools_dir = made.file("tools");
    table_path = made.file("table");
    std::filesystem::create_directories(tools_dir);
    root = made.file("root");
    make_root(root);
    work_dir = made.file("cwd");
    std::filesystem::create_directories(work_dir);
    testing_support::write_file(table_path, "vrf default 1\nvrf red 7\nvrf blue 8\nsrcif blue 5 eth3\nsrcif default 5 eth4\n"
                                            "if 3 eth3 vrf=blue up ipv4=192.0.2.3\nif 4 eth4 down ipv6=2001:db8::4\n");
    setenv("FETRA_TEST_TOOLS_DIR", tools_dir.c_str(), 1);
    setenv("FETRA_TEST_STOCK_FTP", (tools_dir + "/stock-ftp/ftp").c_str(), 1);
    setenv("FETRA_PLATFORM_TABLE", table_path.c_str(), 1);
    setenv("FETRA_TEST_PLATFORM_LIBDIR", testing_support::platform_dir().c_str(), 1);
    unsetenv("QUEN_CONTEXT");
    // The dialogue's handler stays installed after a dialogue: in place from the start.
    struct sigaction sa = {};
    sa.sa_handler = fetra::scp_sigint_handler;
    sigaction(SIGINT, &sa, nullptr);
    // The TFTP library path would talk to the network: the tool is always there.
    tool("quen-tftp", true);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 4) return 0;
    in_work_dir here;
    const uint8_t choice = data[0], end = data[1], more = data[2], port = data[3];
    std::vector<std::string> texts;
    std::string cur;
    for (size_t i = 4; i < size; ++i) {
        if (data[i] == 0) {
            texts.push_back(cur);
            cur.clear();
        } else {
            cur += static_cast<char>(data[i]);
        }
    }
    texts.push_back(cur);
    texts.resize(8);
    request_texts t{texts[0], marked(texts[1]), texts[2], texts[3], texts[4], texts[5], texts[6], marked(texts[7])};
    // Absent texts reach the clients as empty ones.
    if (choice & 0x80) t.user.clear();
    if (more & 0x08) t.vrf.clear();
    if (!t.local.empty() && t.local[0] == '/') t.local = root + t.local;
    t.recursive = choice & 0x04;

    copy_request req = {};
    req.user = (choice & 0x80) ? nullptr : t.user.c_str();
    req.password = (more & 0x10) ? nullptr : t.password.c_str();
    if (more & 0x10) t.password.clear();
    req.server = (more & 0x01) ? nullptr : t.server.c_str();
    req.local_path = (more & 0x02) ? nullptr : t.local.c_str();
    req.remote_path = (more & 0x04) ? nullptr : t.remote.c_str();
    req.vrf = (more & 0x08) ? nullptr : t.vrf.c_str();
    req.use_netns = choice & 0x02;
    req.recursive = choice & 0x04;
    req.compact = choice & 0x08;
    req.debug = choice & 0x10;
    req.port = port;
    req.src_ifindex = (more & 0x20) ? 3 : (more & 0x40) ? port : 0;
    compact_context ctx = {nullptr, t.compact_arg.c_str()};
    tool("quen_scp", choice & 0x20);
    tool("quen_sftp", choice & 0x20);
    tool("compactor", choice & 0x40);
    tool("ftp", end & 0x10);
    tool("curl", end & 0x20);

    static const int ends[] = {0, 1 << 8, 255 << 8, SIGKILL};
    end_status = ends[end % 4];
    static const int spawn_errors[] = {0, 0, ENOENT, EAGAIN};
    spawn_error = spawn_errors[(end >> 2) % 4];
    rename_fails = end & 0x40;
    g_terminal_password = (choice & 0x01) ? t.held.c_str() : nullptr;

    // The values as their clients must see them: absent ones as empty text.
    // Every exported transfer; the HTTP upload takes the request's password as its argument.
    for (protocol p : testing_support::kProtocols) {
        for (way d : {way::get, way::put}) {
            runs.clear();
            renames.clear();
            staged_given.clear();
            t.get = d == way::get;
            const std::string destination = destination_of(t);
            client_file = t.get ? landed_at(destination) : "";
            const std::set<std::string> hidden = hidden_beside(t);
            const std::string old = identity(destination);
            process_state before = snapshot();
            int result;
            {
                // Output goes nowhere: a run of millions of calls must not fill the log.
                testing_support::quiet_output quiet;
                unsetenv("QUEN_SSH_VRFID");
                unsetenv("QUEN_CONTEXT");
                in_transfer = true;
                result = testing_support::transfer(p, d, req, &ctx, req.password);
                in_transfer = false;
            }
            process_state after = snapshot();
            if (!(before == after)) {
                std::fprintf(stderr, "finding: %s left something behind\n%s\n", testing_support::name_of(p, d).c_str(),
                             testing_support::describe_difference(before, after).c_str());
                std::abort();
            }
            const std::string call = testing_support::name_of(p, d);
            for (const std::string &name : hidden_beside(t))
                expect(hidden.count(name), call + " left a new file beside the destination", {name});
            expect(identity(destination) == old, call + " changed the destination", {destination});
            for (const spawned &s : runs) check_run(s.argv, t);
            check_renames(result, t, destination, t.recursive && (p == protocol::scp || p == protocol::sftp));
        }
    }
    g_terminal_password = nullptr;
    return 0;
}
