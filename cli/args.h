// fetra's command line: the subcommands, their options and the copy's URL, turned into one
// invocation. Nothing here runs a copy; main.cpp does.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "fetra.h"
#include "protocols.h"
#include "verify.h"

namespace fetra_cli {

enum class action { copy, help, version };

// Where the server's password comes from. terminal: asked for only when standard input is a
// terminal (a user in the URL); prompt: asked for there, else read as a line of standard input.
enum class password_source { none, terminal, prompt, file, url };

struct invocation {
    action what = action::copy;
    std::string protocol;  // tftp, ftp, sftp, scp, http, https
    bool put = false;
    std::string user, password, server, local_path, remote_path, vrf, compact_arg;
    bool has_user = false, has_server = false, has_local = false, has_remote = false;
    int32_t port = 0;
    uint32_t ifindex = 0;
    bool debug = false, recursive = false, compact = false, use_netns = false;
    bool quiet = false;     // no progress frames, on a terminal either
    bool from_url = false;  // fetra copy: the server, user and remote path came from a URL
    password_source password_from = password_source::none;
    std::string password_file;
    std::string ca_file;  // for CURL_CA_BUNDLE; empty: the client's own trust store
    std::optional<expected_digest> digest;  // the file's, checked before it lands or is sent
};

struct parsed {
    int exit_code = -1;   // -1: go on and copy; else exit with it, after printing message
    std::string message;  // for standard error (or, for help and version, standard output)
    invocation inv;
};

// Parses argv as fetra's main receives it.
parsed parse_command_line(int argc, char *const argv[]);

// The request for the invocation; it points into inv, which must outlive it.
copy_request to_request(const invocation &inv);

// How the protocol takes a password (and whether it takes one at all).
password_use password_use_of(const std::string &protocol, bool put);

// The first line of a password file that is the user's own, a regular file and neither readable
// nor writable by anyone else. False, with a message, otherwise.
bool read_password_file(const std::string &path, std::string &password, std::string &error);

// Overwrites the password of a URL's login ("scheme://user:password@host...") in place with
// asterisks, so that neither a message nor the process list shows it.
void hide_url_password(char *text);

// fetra's exit codes, for scripts to branch on; 128+N for signal N.
enum exit_code : int {
    exit_copied = 0,
    exit_failed = 1,   // the copy failed
    exit_usage = 2,
    exit_login = 3,    // the login was refused, or aborted at the password (-2)
    exit_refused = 4,  // refused before anything ran
    exit_digest = 5,   // the file's digest did not match
    exit_local = 6,    // the local file cannot be read, or no new file can be made beside it
};

// The exit code for a result of the library.
int exit_code_of(bool password_held, int result);

// A line that names the field and the character for which the library refuses the request, or
// "" when none of them holds one.
std::string refused_character_line(const invocation &inv);

// The result in words: the library's code names, "wrong password or aborted", a client's status.
std::string describe_result(const std::string &protocol, bool password_held, int result);

// The help of a command ("copy", a protocol's name); the global usage for any other word.
std::string help_of(const std::string &command);

extern const char *const kShortUsage;
extern const std::string kUsage;  // fetra --help

} // namespace fetra_cli
