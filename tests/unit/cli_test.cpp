// fetra's command line: URLs to requests, the usage errors and their exit codes, the password
// file, the results in words, and the terminal after Ctrl-C at the password prompt.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <algorithm>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "args.h"
#include "support.h"

using namespace testing_support;
using fetra_cli::password_source;

namespace {

// Builds an argument vector as main receives it: the program's name first, a null pointer last,
// and a count that leaves the null out. The pointers lead into words, this function's own copy,
// which lives until the parser has returned.
fetra_cli::parsed parse(std::vector<std::string> words) {
    words.insert(words.begin(), "fetra");
    std::vector<char *> argv;
    // The pointers are taken after "fetra" has been inserted, because the insertion moves the
    // strings and would leave earlier pointers dangling.
    for (std::string &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    return fetra_cli::parse_command_line(static_cast<int>(words.size()), argv.data());
}

// One command line and the invocation it must become. An absent password is an empty string and an
// absent port is 0, while an absent user has a flag of its own (has_user).
struct url_case {
    std::vector<std::string> words;
    const char *protocol;
    bool put;
    const char *user;  // null: none
    const char *password;
    const char *server;
    int port;
    const char *remote, *local;
    password_source from;
};

TEST(Cli, UrlsBecomeRequests) {
    const url_case cases[] = {
        {{"copy", "tftp://192.0.2.1/image.bin", "/tmp/x"}, "tftp", false, nullptr, "", "192.0.2.1", 0,
         "image.bin", "/tmp/x", password_source::none},
        {{"copy", "/tmp/x", "tftp://192.0.2.1:1069/dir/image.bin"}, "tftp", true, nullptr, "", "192.0.2.1",
         1069, "dir/image.bin", "/tmp/x", password_source::none},
        {{"copy", "ftp://alice@ftp.example/pub/f.bin", "f"}, "ftp", false, "alice", "", "ftp.example", 0,
         "pub/f.bin", "f", password_source::terminal},
        {{"copy", "ftp://h//etc/motd", "m"}, "ftp", false, nullptr, "", "h", 0, "/etc/motd", "m",
         password_source::none},
        {{"copy", "sftp://bob@[2001:db8::1]/var/x", "x"}, "sftp", false, "bob", "", "2001:db8::1", 0,
         "/var/x", "x", password_source::terminal},
        {{"copy", "cfg", "scp://bob@h/~/cfg.txt"}, "scp", true, "bob", "", "h", 0, "cfg.txt", "cfg",
         password_source::terminal},
        {{"copy", "cfg", "scp://bob@h/~/cfg.txt", "--password-prompt"}, "scp", true, "bob", "", "h", 0, "cfg.txt",
         "cfg", password_source::prompt},
        {{"copy", "scp://h/abs/f", "f"}, "scp", false, nullptr, "", "h", 0, "/abs/f", "f", password_source::none},
        {{"copy", "http://u:p%40s%2Fs@h:8080/a%20b.bin", "l"}, "http", false, "u", "p@s/s", "h", 8080,
         "/a b.bin", "l", password_source::url},
        {{"copy", "l", "http://h/up/l.txt"}, "http", true, nullptr, "", "h", 0, "/up/l.txt", "l",
         password_source::none},
        // The HTTPS transfer adds the '/' after the host itself, but for the IPv6 upload.
        {{"copy", "https://h/x", "./l"}, "https", false, nullptr, "", "h", 0, "x", "./l", password_source::none},
        {{"copy", "l", "https://h/up/"}, "https", true, nullptr, "", "h", 0, "up/l", "l", password_source::none},
        // A directory on the server receives the file under its own name.
        {{"copy", "/tmp/l.bin", "https://[::1]/up/"}, "https", true, nullptr, "", "::1", 0, "/up/l.bin",
         "/tmp/l.bin", password_source::none},
        {{"copy", "dir/f.bin", "tftp://h/"}, "tftp", true, nullptr, "", "h", 0, "f.bin", "dir/f.bin",
         password_source::none},
        // Decoded, not judged: the library refuses a user that would name another host.
        {{"copy", "scp://u%3Ax@h/f", "f"}, "scp", false, "u:x", "", "h", 0, "/f", "f", password_source::terminal},
        {{"copy", "scp://[fe80::1%25eth0]/f", "f"}, "scp", false, nullptr, "", "fe80::1%eth0", 0, "/f", "f",
         password_source::none},
        // The password from a file instead of the terminal; options in either form.
        {{"copy", "--password-file=/p", "sftp://bob@h/f", "f"}, "sftp", false, "bob", "", "h", 0, "/f", "f",
         password_source::file},
        {{"scp", "get", "--server=h", "--user", "bob", "--remote", "/r", "--local=l", "-r"}, "scp", false,
         "bob", "", "h", 0, "/r", "l", password_source::none},
        {{"tftp", "put", "--server", "::1", "--port=69", "--remote", "r", "--local", "l"}, "tftp", true,
         nullptr, "", "::1", 69, "r", "l", password_source::none},
    };
    for (const url_case &c : cases) {
        std::string tag;
        for (const auto &w : c.words) tag += w + " ";
        SCOPED_TRACE(tag);
        const auto p = parse(c.words);
        // An exit code of -1 means that the parser did not end the program: the invocation is
        // complete and the copy may go on. With 0 or 2 there is only a message to print, so the
        // fields are not looked at.
        ASSERT_EQ(p.exit_code, -1) << p.message;
        const auto &inv = p.inv;
        EXPECT_EQ(inv.protocol, c.protocol);
        EXPECT_EQ(inv.put, c.put);
        EXPECT_EQ(inv.has_user, c.user != nullptr);
        if (c.user) {
            EXPECT_EQ(inv.user, c.user);
        }
        EXPECT_EQ(inv.password, c.password);
        EXPECT_EQ(inv.server, c.server);
        EXPECT_EQ(inv.port, c.port);
        EXPECT_EQ(inv.remote_path, c.remote);
        EXPECT_EQ(inv.local_path, c.local);
        EXPECT_EQ(inv.password_from, c.from);
    }
}

// A local directory is passed on as it was typed, without "sw.bin" added to it. This differs from
// a directory on the server, where fetra itself adds the local file's name.
TEST(Cli, ALocalDirectoryIsTheLibrarysToNameTheFileIn) {
    temp_dir dir;
    const auto p = parse({"copy", "tftp://h/images/sw.bin", dir.path()});
    ASSERT_EQ(p.exit_code, -1) << p.message;
    EXPECT_EQ(p.inv.local_path, dir.path());
    // A tree's paths are the client's to place.
    const auto tree = parse({"copy", "-r", "scp://h/images/", dir.path()});
    ASSERT_EQ(tree.exit_code, -1) << tree.message;
    EXPECT_EQ(tree.inv.local_path, dir.path());
    EXPECT_EQ(tree.inv.remote_path, "/images/");
}

TEST(Cli, RequestCarriesTheInvocation) {
    auto p = parse({"scp", "get", "--server", "h", "--remote", "/r", "--local", "l", "--vrf", "red",
                    "--source-interface", "lo", "--compact", "c", "--debug", "--use-netns"});
    ASSERT_EQ(p.exit_code, -1) << p.message;
    const copy_request r = fetra_cli::to_request(p.inv);
    // A user or password that was not given becomes a null pointer in the request, not an empty
    // string, so that "none" and "empty" stay apart.
    EXPECT_EQ(r.user, nullptr);
    EXPECT_EQ(r.password, nullptr);
    EXPECT_STREQ(r.server, "h");
    EXPECT_STREQ(r.remote_path, "/r");
    EXPECT_STREQ(r.local_path, "l");
    EXPECT_STREQ(r.vrf, "red");
    // The loopback interface has index 1 on Linux, so the lookup from name to index can be checked
    // without making an interface.
    EXPECT_EQ(r.src_ifindex, 1u);  // lo
    EXPECT_TRUE(r.compact && r.debug && r.use_netns);
    EXPECT_FALSE(r.recursive);
    EXPECT_EQ(p.inv.compact_arg, "c");
    p = parse({"copy", "tftp://h/f", "f"});
    EXPECT_EQ(fetra_cli::to_request(p.inv).vrf, nullptr);
}

// A command line and the exact text of its refusal, with the final newline; tests that use it also
// expect exit code 2.
struct refusal {
    std::vector<std::string> words;
    std::string message;
};

// The character is judged after decoding. a%2541 decodes once to "a%41", which a server would
// decode again to "aA" and so serve another file; a decoded '?' or '#' would end the path early.
std::string kHttpCannotCarry(const char *c) {
    return std::string("fetra: an HTTP path cannot carry '") + c +
           "' (the server would read another name); rename the file or copy it by another protocol\n";
}
// The rule belongs to downloads, where the remote path is the client's source. It holds for a path
// from --remote, as in "/a[12]", just as for one from a URL.
std::string kPattern(const char *protocol, const char *c) {
    return std::string("fetra: ") + protocol + " get cannot carry '" + c +
           "' in the remote path: the client reads it as a pattern, which could fetch another file\n";
}
// One text serves three cases: a '/' in the password, which would end the login too early
// (u:s3/cret@h), a second '@' (u:s3cr@et@h), and an '@' in the path. It does not quote the URL,
// since what stands around the stray '@' may be part of a password.
const std::string kStrayAt = "fetra: the URL holds an '@' that does not end its login; write an '@', '/', '?' or '#' "
                             "of the user, the password or the path as %40, %2F, %3F or %23\n";

TEST(Cli, UsageErrorsNameWhatIsWrong) {
    const refusal cases[] = {
        {{}, std::string(fetra_cli::kShortUsage) + "(fetra --help tells more)\n"},
        {{"frob", "get"}, "fetra: unknown command 'frob' (see fetra --help)\n"},
        {{"tftp"}, "fetra: tftp needs get or put\n"},
        {{"copy", "tftp://h/f"}, "fetra: copy needs SOURCE and DEST, one of them a URL (see fetra --help)\n"},
        {{"copy", "a", "b"}, "fetra: neither SOURCE nor DEST is a URL (scheme://host/path)\n"},
        {{"copy", "tftp://h/f", "scp://h/f"}, "fetra: both SOURCE and DEST are URLs; one of them must be a local path\n"},
        {{"copy", "gopher://h/f", "f"}, "fetra: no transfer for 'gopher://' (tftp, ftp, sftp, scp, http, https)\n"},
        {{"copy", "tftp://h:0/f", "f"}, "fetra: the URL's port takes a number from 1 to 65535, not '0'\n"},
        {{"copy", "scp://h:22/f", "f"}, "fetra: scp get does not use a port; give none in the URL\n"},
        {{"copy", "f", "https://h:8443/f"}, "fetra: https put does not use a port; give none in the URL\n"},
        {{"copy", "tftp://u@h/f", "f"}, "fetra: tftp get takes no user in the URL\n"},
        {{"copy", "ftp://u:pw@h/f", "f"}, "fetra: give the ftp password with --password-prompt or --password-file, not in the URL\n"},
        {{"copy", "--password-prompt", "http://u:pw@h/f", "f"}, "fetra: the URL holds the password already\n"},
        {{"copy", "tftp://h/f?x=1", "f"}, "fetra: a URL with '?' or '#' names no file (write them %3F and %23)\n"},
        {{"copy", "http://h/f?x=1", "f"}, "fetra: a URL with '?' or '#' names no file\n"},
        // Decoded, they would make a query, a fragment or another escape of the HTTP path.
        {{"copy", "http://h/a%3Fb", "f"}, kHttpCannotCarry("?")},
        {{"copy", "https://h/a%23b", "f"}, kHttpCannotCarry("#")},
        {{"copy", "http://h/a%2541", "f"}, kHttpCannotCarry("%")},
        {{"copy", "f?x", "http://h/dir/"}, kHttpCannotCarry("?")},
        {{"copy", "scp://h/a%0Ab", "f"}, "fetra: the URL holds a control character\n"},
        {{"copy", "scp://h/dir/", "f"}, "fetra: the URL 'scp://h/dir/' names no file\n"},
        {{"copy", "http://u:s3cret@h/dir/", "f"}, "fetra: the URL 'http://***@h/dir/' names no file\n"},
        // The SSH clients would match them as a pattern, and fetch "axb" for "a?b".
        {{"copy", "scp://h/a%3Fb", "f"}, kPattern("scp", "?")},
        {{"copy", "sftp://h/a*b", "f"}, kPattern("sftp", "*")},
        {{"scp", "get", "--server", "h", "--remote", "/a[12]", "--local", "l"}, kPattern("scp", "[")},
        {{"copy", "http://u:s3/cret@h/f", "f"}, kStrayAt},
        {{"copy", "http://u:s3cr@et@h/f", "f"}, kStrayAt},
        {{"copy", "scp://h/a@b", "f"}, kStrayAt},
        {{"copy", "--port", "69", "tftp://h/f", "f"}, "fetra: copy takes port from SOURCE and DEST, not from --port\n"},
        {{"copy", "--server=h", "tftp://h/f", "f"}, "fetra: copy takes server from SOURCE and DEST, not from --server\n"},
        {{"tftp", "get", "--remote", "r", "--local", "l"}, "fetra: tftp get needs --server\n"},
        {{"tftp", "get", "--server", "h", "--local", "l"}, "fetra: tftp get needs --remote\n"},
        {{"tftp", "get", "--server"}, "fetra: --server needs a value\n"},
        {{"tftp", "get", "--port", "-1"}, "fetra: --port takes a number from 1 to 65535, not '-1'\n"},
        {{"tftp", "get", "--port", "65536"}, "fetra: --port takes a number from 1 to 65535, not '65536'\n"},
        {{"tftp", "get", "--port", "0x45"}, "fetra: --port takes a number from 1 to 65535, not '0x45'\n"},
        {{"tftp", "get", "--ifindex", "0"}, "fetra: --ifindex takes a number from 1 to 4294967295, not '0'\n"},
        {{"tftp", "get", "--bogus"}, "fetra: unknown option '--bogus' (see fetra --help)\n"},
        {{"tftp", "get", "-x"}, "fetra: unknown option '-x' (see fetra --help)\n"},
        {{"tftp", "get", "--vrf", "a", "--vrf", "b"}, "fetra: --vrf is given twice\n"},
        {{"tftp", "get", "--server", "h", "--remote", "r", "--local", "l", "extra"}, "fetra: unexpected 'extra' (see fetra --help)\n"},
        // An option the protocol does not read is refused, never ignored.
        {{"scp", "get", "--server", "h", "--remote", "r", "--local", "l", "--port", "22"}, "fetra: scp get does not use --port\n"},
        {{"copy", "tftp://h/f", "f", "--use-netns"}, "fetra: tftp get does not use --use-netns\n"},
        {{"copy", "tftp://h/f", "f", "--password-prompt"}, "fetra: tftp get does not use --password-prompt\n"},
        {{"copy", "tftp://h/f", "f", "-r"}, "fetra: tftp get does not use --recursive\n"},
        {{"copy", "f", "sftp://h/f", "--recursive"}, "fetra: sftp put does not use --recursive\n"},
        {{"copy", "f", "scp://h/f", "--compact", "x"}, "fetra: scp put does not use --compact\n"},
        {{"copy", "https://h/f", "f", "--ifindex", "1"}, "fetra: https get does not use --ifindex\n"},
        {{"copy", "scp://h/f", "f", "--use-netns"}, "fetra: --use-netns needs --vrf\n"},
        {{"copy", "scp://h/f", "f", "--password-prompt", "--password-file", "p"}, "fetra: --password-prompt and --password-file exclude each other\n"},
        {{"copy", "scp://h/f", "f", "--source-interface", "no-such-if0"}, "fetra: no interface named 'no-such-if0'\n"},
    };
    for (const refusal &c : cases) {
        std::string tag;
        for (const auto &w : c.words) tag += w + " ";
        SCOPED_TRACE(tag);
        const auto p = parse(c.words);
        EXPECT_EQ(p.exit_code, 2);
        // The whole text is compared and not a part of it, so a second message or a lost newline
        // fails as well.
        EXPECT_EQ(p.message, c.message);
    }
}

TEST(Cli, UrlPasswordsAreHidden) {
    // The hidden part runs from the first ':' after "://" to the last '@'. In u:p@s:s@h:8 that is
    // "p@s:s", five characters and so five stars, and the host's own ":8" stays. Taking the last
    // '@' may hide too much, as in h/a:b@c, but does not leave the rest of an unescaped password
    // in view. Without an '@' or without a scheme the text is left alone.
    const struct {
        const char *url, *hidden;
    } rows[] = {
        {"http://u:pw@h/f", "http://u:**@h/f"},
        {"https://u:p@s:s@h:8/f", "https://u:*****@h:8/f"},  // an unescaped '@' too
        {"http://u:p/w@h/f", "http://u:***@h/f"},           // and a '/'
        {"http://u@h/a:b@c", "http://u@h/a:*@c"},
        {"http://h:80/f", "http://h:80/f"},
        {"/local:path@x", "/local:path@x"},
    };
    for (const auto &r : rows) {
        std::string text = r.url;
        // The stars are written over the password in place, one for each character, so the buffer
        // keeps its length; it must be writable, which is why a copy of the literal is passed.
        fetra_cli::hide_url_password(text.data());
        EXPECT_EQ(text, r.hidden);
    }
}

TEST(Cli, HelpAndVersionWinAfterAnySubcommand) {
    // Help wins over errors in the same command line: "frob" alone is an unknown command with exit
    // code 2, but with --help the general usage is printed and the code is 0.
    for (auto words : std::vector<std::vector<std::string>>{{"--help"}, {"-h"}, {"help"}, {"frob", "--help"}}) {
        const auto p = parse(words);
        EXPECT_EQ(p.exit_code, 0);
        EXPECT_EQ(p.message, fetra_cli::kUsage);
    }
    // After a command, that command's own help.
    const struct {
        std::vector<std::string> words;
        const char *command;
    } rows[] = {{{"tftp", "--help"}, "tftp"}, {{"copy", "a", "b", "-h"}, "copy"},
                {{"scp", "get", "--bogus", "--help"}, "scp"}, {{"help", "sftp"}, "sftp"}};
    for (const auto &r : rows) {
        const auto p = parse(r.words);
        EXPECT_EQ(p.exit_code, 0) << r.command;
        EXPECT_EQ(p.message, fetra_cli::help_of(r.command));
    }
    const auto v = parse({"copy", "--version"});
    EXPECT_EQ(v.exit_code, 0);
    EXPECT_EQ(v.message, "fetra 0.1.0\n");
}

// fetra --help names the protocols that take each option from the table of protocols: "all but"
// one, the direction of those that take it one way, a break where the line would grow too wide.
TEST(Cli, UsageNamesTheProtocolsOfEachOption) {
    const std::string usage = fetra_cli::kUsage;
    // A leading newline ties a text to the start of its line, and the run of blanks ties it to the
    // column of the descriptions, so a shifted column fails as well as a wrong list of protocols.
    // Where a text ends in a newline, nothing may follow the list on that line.
    for (const char *line : {
             "  tftp://HOST[:PORT]/FILE               ftp://[USER@]HOST/PATH\n"
             "  sftp://[USER@]HOST/PATH               scp://[USER@]HOST/PATH\n"
             "  http://[USER[:PASSWORD]@]HOST[:PORT]/PATH\n"
             "  https://[USER[:PASSWORD]@]HOST/PATH\n",
             "\nPROTOCOL get|put: tftp, ftp, sftp, scp, http, https; get copies",
             "\n  --port N                 server port, 1 to 65535 (tftp, http)\n",
             "\n  --user NAME              user name on the server (all but tftp)\n\nOptions of both forms",
             "\n  --source-interface NAME  interface the copy leaves from (all but https)\n",
             "\n  --ifindex N              the same, by its index\n",
             "\n  --password-prompt        ask for the server's password (all but tftp): on the terminal\n"
             "                           without echo,",
             "\n  -r, --recursive          copy a directory tree (scp, sftp get)\n",
             "\n  --compact ARG            compact the image on arrival, ARG for the tool (scp get)\n",
             "\n  --use-netns              run the stock client in the VRF's network namespace (all but\n"
             "                           tftp; needs --vrf)\n",
             "\n  --ca-file FILE           trust the CA certificates in FILE, for a private CA (https;\n"
             "                           sets CURL_CA_BUNDLE for the copy)\n",
             "\n  --sha256 HEX, --sha512 HEX\n                           the file's digest:",
             "\n  --version                fetra's version\n\n\nExit status:\n",
         })
        EXPECT_NE(usage.find(line), std::string::npos) << line << " in:\n" << usage;
    // The heading of the two digest options is too wide for the column, so its description begins
    // on the next line. This makes sure that it does not follow on the same line too.
    EXPECT_EQ(usage.find("--sha512 HEX   "), std::string::npos) << usage;
}

// Each command's help names the options that command takes and no other, its URL and an
// example, which parses.
TEST(Cli, EachCommandsHelpNamesItsOptionsAndAnExample) {
    // The texts in omits are searched as parts of words: "--password" for tftp rules out
    // --password-prompt and --password-file together. For copy the server, port and user are
    // absent because its URLs carry them.
    struct row {
        const char *command;
        std::vector<const char *> shows, omits;
    } rows[] = {
        {"copy", {"usage: fetra copy SOURCE DEST", "tftp://HOST[:PORT]/FILE", "https://[USER[:PASSWORD]@]HOST/PATH",
                  "--ca-file FILE", "--password-file FILE", "(https)\n"}, {"--server", "--port", "--user"}},
        {"tftp", {"usage: fetra tftp get|put --server HOST", "tftp://HOST[:PORT]/FILE", "--port N", "--source-interface NAME"},
         {"--user", "--password", "--use-netns", "--ca-file", "--recursive"}},
        {"ftp", {"usage: fetra ftp get|put", "ftp://[USER@]HOST/PATH", "--user NAME", "--use-netns", "--password-prompt"},
         {"--port", "--recursive", "--compact", "--ca-file"}},
        {"sftp", {"sftp://[USER@]HOST/PATH", "-r, --recursive          copy a directory tree (get)\n"},
         {"--port", "--compact", "--ca-file"}},
        {"scp", {"scp://[USER@]HOST/PATH", "--compact ARG", "compact the image on arrival, ARG for the tool (get)\n"},
         {"--port", "--ca-file"}},
        {"http", {"http://[USER[:PASSWORD]@]HOST[:PORT]/PATH", "--port N", "--source-interface NAME"},
         {"--ca-file", "--recursive"}},
        {"https", {"https://[USER[:PASSWORD]@]HOST/PATH", "--ca-file FILE"}, {"--port", "--source-interface", "--ifindex"}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.command);
        const std::string help = fetra_cli::help_of(r.command);
        // A help equal to the general usage would mean that the command has none of its own.
        EXPECT_NE(help, fetra_cli::kUsage);
        for (const char *text : r.shows) EXPECT_NE(help.find(text), std::string::npos) << text << " in:\n" << help;
        for (const char *text : r.omits) EXPECT_EQ(help.find(text), std::string::npos) << text << " in:\n" << help;
        const std::size_t example = help.find("Example");
        ASSERT_NE(example, std::string::npos) << help;
        // Each example line, as words, is a command line that parses (its CA file aside).
        std::size_t at = help.find("\n  fetra ", example);
        ASSERT_NE(at, std::string::npos) << help;
        for (; at != std::string::npos; at = help.find("\n  fetra ", at + 1)) {
            std::vector<std::string> words;
            const std::size_t end = help.find('\n', at + 1);
            // The words begin 9 characters after the newline: the newline itself, two blanks,
            // "fetra" and one blank. They are cut at single blanks up to the end of the line, and
            // quotes have no meaning here, so an example with a quoted blank would be split.
            for (std::size_t w = at + 9; w < end;) {
                const std::size_t blank = std::min(help.find(' ', w), end);
                words.push_back(help.substr(w, blank - w));
                w = blank + 1;
            }
            const auto p = parse(words);
            // An example may name a CA file that does not exist on this machine, and the parser
            // tries to read it. That one refusal is let through; any other message with exit code
            // 2 means that the help shows a command line fetra rejects.
            if (p.exit_code == 2) EXPECT_EQ(p.message.rfind("fetra: cannot read the CA file", 0), 0u) << p.message;
            else EXPECT_EQ(p.exit_code, -1) << help.substr(at, end - at);
        }
    }
}

// --ca-file is HTTPS's alone, and names a file that can be read.
TEST(Cli, CaFileIsTheHttpsCopysAlone) {
    temp_dir dir;
    const std::string ca = dir.file("ca.pem");
    // The first line of a certificate is enough: parsing checks that the file can be read, not
    // that it holds a usable certificate. A directory is refused with the same words as a missing
    // file.
    write_file(ca, "-----BEGIN CERTIFICATE-----\n");
    for (const std::vector<std::string> &words :
         {std::vector<std::string>{"copy", "https://h/f", "f", "--ca-file", ca},
          {"copy", "f", "https://h/up/", "--ca-file=" + ca},
          {"https", "get", "--server", "h", "--remote", "r", "--local", "l", "--ca-file", ca}}) {
        const auto p = parse(words);
        EXPECT_EQ(p.exit_code, -1) << p.message;
        EXPECT_EQ(p.inv.ca_file, ca);
    }
    // The protocol decides, not the direction: http refuses the option both ways, though it too is
    // carried by curl. With --use-netns the client is started through sudo, which by default drops
    // variables such as CURL_CA_BUNDLE, so the two options together are refused rather than run
    // without the CA file.
    const refusal cases[] = {
        {{"copy", "http://h/f", "f", "--ca-file", ca}, "fetra: http get does not use --ca-file\n"},
        {{"copy", "f", "http://h/f", "--ca-file", ca}, "fetra: http put does not use --ca-file\n"},
        {{"copy", "tftp://h/f", "f", "--ca-file", ca}, "fetra: tftp get does not use --ca-file\n"},
        {{"copy", "ftp://h/f", "f", "--ca-file", ca}, "fetra: ftp get does not use --ca-file\n"},
        {{"copy", "f", "scp://h/f", "--ca-file", ca}, "fetra: scp put does not use --ca-file\n"},
        {{"sftp", "get", "--server", "h", "--remote", "r", "--local", "l", "--ca-file", ca},
         "fetra: sftp get does not use --ca-file\n"},
        {{"copy", "https://h/f", "f", "--ca-file", dir.file("none.pem")},
         "fetra: cannot read the CA file '" + dir.file("none.pem") + "'\n"},
        {{"copy", "https://h/f", "f", "--ca-file", dir.path()}, "fetra: cannot read the CA file '" + dir.path() + "'\n"},
        {{"copy", "https://h/f", "f", "--ca-file", ca, "--vrf", "v", "--use-netns"},
         "fetra: --ca-file does not reach curl through sudo; leave out --use-netns\n"},
        {{"copy", "https://h/f", "f", "--ca-file", ca, "--ca-file", ca}, "fetra: --ca-file is given twice\n"},
    };
    for (const refusal &c : cases) {
        const auto p = parse(c.words);
        EXPECT_EQ(p.exit_code, 2) << c.message;
        EXPECT_EQ(p.message, c.message);
    }
}

// Where each transfer takes the password from: a wrong place sends none at all.
TEST(Cli, PasswordGoesWhereTheTransferReadsIt) {
    using fetra_cli::password_use;
    // Both directions are asked for each protocol because http differs between them: a download
    // takes the password from the request and an upload as an argument. Code that looked at the
    // protocol alone would get one of them wrong.
    struct row {
        const char *protocol;
        password_use get, put;
    } rows[] = {
        {"tftp", password_use::none, password_use::none},       {"ftp", password_use::request, password_use::request},
        {"sftp", password_use::held, password_use::held},       {"scp", password_use::held, password_use::held},
        {"http", password_use::request, password_use::argument}, {"https", password_use::request, password_use::request},
    };
    for (const row &r : rows) {
        EXPECT_EQ(fetra_cli::password_use_of(r.protocol, false), r.get) << r.protocol;
        EXPECT_EQ(fetra_cli::password_use_of(r.protocol, true), r.put) << r.protocol;
    }
}

TEST(Cli, PasswordFileMustBeTheUsersOwnAndPrivate) {
    temp_dir dir;
    std::string password, error;
    // Only the first line counts, and its end may be \r\n: "s3cr et\r\nsecond line\n" gives "s3cr
    // et", with the blank inside kept. The next file shows that the newline may be missing and
    // that a read-only mode is private enough.
    write_file(dir.file("ok"), "s3cr et\r\nsecond line\n", 0600);
    EXPECT_TRUE(fetra_cli::read_password_file(dir.file("ok"), password, error)) << error;
    EXPECT_EQ(password, "s3cr et");
    write_file(dir.file("bare"), "bare", 0400);
    EXPECT_TRUE(fetra_cli::read_password_file(dir.file("bare"), password, error)) << error;
    EXPECT_EQ(password, "bare");

    // A marker: none of the four refused files below may touch the caller's password, which is
    // checked once after the last of them.
    password = "unchanged";
    write_file(dir.file("shared"), "pw\n", 0640);
    // The mode given when a file is created is cut by the umask, and a umask of 077 would turn
    // 0640 into 0600, which is a good mode. The chmod sets the group's bit whatever the umask is.
    chmod(dir.file("shared").c_str(), 0640);
    EXPECT_FALSE(fetra_cli::read_password_file(dir.file("shared"), password, error));
    EXPECT_EQ(error, "fetra: others may read or change the password file '" + dir.file("shared") + "' (chmod 600 it)");
    // The link leads to the file that was accepted above, so it is the link itself that is refused
    // and not the owner or mode of its target.
    ASSERT_EQ(symlink(dir.file("ok").c_str(), dir.file("link").c_str()), 0);
    EXPECT_FALSE(fetra_cli::read_password_file(dir.file("link"), password, error));
    EXPECT_FALSE(fetra_cli::read_password_file(dir.path(), password, error));
    EXPECT_EQ(error, "fetra: the password file '" + dir.path() + "' is no regular file");
    EXPECT_FALSE(fetra_cli::read_password_file(dir.file("missing"), password, error));
    EXPECT_EQ(password, "unchanged");
    // Giving a file to another owner needs root, so this part runs for root alone. It also shows
    // that the owner is compared even for root, who could open the file anyway.
    if (geteuid() == 0) {
        write_file(dir.file("theirs"), "pw\n", 0600);
        ASSERT_EQ(chown(dir.file("theirs").c_str(), 65534, 65534), 0);
        EXPECT_FALSE(fetra_cli::read_password_file(dir.file("theirs"), password, error));
        EXPECT_EQ(error, "fetra: the password file '" + dir.file("theirs") + "' is not your own");
    }
}

TEST(Cli, ResultsInWords) {
    // The same number is put into words by path. For tftp a positive result is a wait status: 256
    // is exit status 1 in the high byte, and 9 is a death by signal 9. Through the dialogue (held)
    // 1 is already the exit status. A -1 means that nothing ran when held is false, with exit code
    // 4, but a failure already shown when it is true, with exit code 1.
    struct row {
        const char *protocol;
        bool held;
        int result;
        const char *words;
        int exit;  // fetra's exit code for it
    } rows[] = {
        {"scp", false, COPY_ERR_FAILED, "COPY_ERR_FAILED (0x40870004): the copy failed", 1},
        {"scp", false, COPY_ERR_NO_SHELL, "COPY_ERR_NO_SHELL (0x40870005): the command was not run", 4},
        {"sftp", false, COPY_ERR_FORK, "COPY_ERR_FORK (0x40870002): the client's process could not be made", 1},
        {"tftp", false, -1, "refused before anything ran, or the client did not start (-1)", 4},
        {"ftp", false, -1, "refused before anything ran, or the client did not start (-1)", 4},
        // The dialogue has named the failure ("Error: no such file") before its -1.
        {"scp", true, -1, "the failure shown above (-1)", 1},
        {"sftp", true, -1, "the failure shown above (-1)", 1},
        {"scp", true, -2, "wrong password or aborted (-2)", 3},
        {"sftp", true, 1, "the client exited with status 1", 1},
        {"tftp", false, 256, "the TFTP tool exited with status 1", 1},
        {"tftp", false, 9, "the TFTP tool was ended by signal 9", 1},
        {"ftp", false, 7, "result 7", 1},
    };
    for (const row &r : rows) {
        EXPECT_EQ(fetra_cli::describe_result(r.protocol, r.held, r.result), r.words) << r.result;
        EXPECT_EQ(fetra_cli::exit_code_of(r.held, r.result), r.exit) << r.result;
    }
}

// Where the library refuses a character, fetra names the field it put it in.
TEST(Cli, RefusedCharactersAreNamed) {
    // These command lines parse without complaint; the line is worked out from the invocation
    // afterwards and is empty when there is nothing to name. "x:y" is refused and "./x:y" is not,
    // because a '/' before the colon tells scp that the path is local. The field is named as the
    // user gave it: "the URL's user" for a URL, "--server" for an option.
    const struct {
        std::vector<std::string> words;
        const char *line;
    } rows[] = {
        {{"copy", "scp://a%40b@h/f", "l"}, "fetra: the URL's user holds '@', which no user name of scp get may hold"},
        {{"copy", "sftp://a%20b@h/f", "l"}, "fetra: the URL's user holds a blank, which no user name of sftp get may hold"},
        {{"scp", "put", "--server", "h%x", "--user", "u", "--remote", "/r", "--local", "l"}, ""},
        {{"scp", "get", "--server", "h/x", "--remote", "/r", "--local", "l"},
         "fetra: --server holds '/', which no host name or address may hold"},
        {{"copy", "scp://h/f", "./x:y"}, ""},
        {{"copy", "scp://h/f", "x:y"},
         "fetra: the local path holds ':' before any '/', so scp would take it for a remote one (write ./x:y)"},
        {{"http", "get", "--server", "h", "--remote", "f", "--local", "l"}, "fetra: --remote must begin with '/' for http get"},
        {{"https", "put", "--server", "::1", "--remote", "f", "--local", "l"},
         "fetra: --remote must begin with '/' for https put to an IPv6 address"},
        {{"https", "put", "--server", "h", "--remote", "f", "--local", "l"}, ""},
        {{"copy", "scp://h/f", "--", "-l"}, "fetra: the local path begins with '-', which scp get would take for an option (write ./-l)"},
    };
    for (const auto &r : rows) {
        const auto p = parse(r.words);
        ASSERT_EQ(p.exit_code, -1) << r.words[1] << ": " << p.message;
        EXPECT_EQ(fetra_cli::refused_character_line(p.inv), r.line) << r.words[1];
    }
}

// Runs the fetra command with its output in files; the exit code, standard output and error.
struct run_result {
    // Keeps -1 unless the shell ended normally, so it cannot be mistaken for one of fetra's own
    // exit codes.
    int code = -1;
    std::string out, err;
};
// The arguments pass through a shell as one string, so a caller must quote its paths. Standard
// input is empty. The output is read back before the temporary directory goes away with the
// function.
run_result run_fetra(const std::string &args) {
    temp_dir dir;
    const std::string cmd = "'" + build_path("cli/fetra") + "' " + args + " >'" + dir.file("out") + "' 2>'" +
                            dir.file("err") + "' </dev/null";
    run_result r;
    int status = std::system(cmd.c_str());
    if (WIFEXITED(status)) r.code = WEXITSTATUS(status);
    r.out = read_file(dir.file("out"));
    r.err = read_file(dir.file("err"));
    return r;
}

TEST(Cli, ExitCodesOfTheCommand) {
    auto r = run_fetra("--version");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "fetra 0.1.0\n");
    r = run_fetra("tftp get --port=-1");
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, "fetra: --port takes a number from 1 to 65535, not '-1'\n");
    // A copy that fails says why, with the library's own code name.
    temp_dir dir;
    // Takes away a table inherited from the environment, which might know the VRF that this test
    // needs to be unknown.
    scoped_env table("FETRA_PLATFORM_TABLE", std::nullopt);
    r = run_fetra("copy scp://user@127.0.0.1/r '" + dir.file("l") + "' --vrf no-such-vrf --password-file /dev/null");
    EXPECT_EQ(r.code, 2);  // /dev/null is no regular file
    write_file(dir.file("pw"), "", 0600);
    // The password file is empty but private, so it is accepted and the copy gets as far as the
    // VRF. Standard error then has to hold exactly three lines: the library's message, the result
    // with its code name, and fetra's own reason. The copy fails before a local file is made.
    r = run_fetra("copy scp://user@127.0.0.1/r '" + dir.file("l") + "' --vrf no-such-vrf --password-file '" +
                  dir.file("pw") + "'");
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "scp: bad context no-such-vrf\nfetra: copy failed: COPY_ERR_FAILED (0x40870004): the copy failed\n"
                     "fetra: the platform knows no VRF named 'no-such-vrf'\n");
    EXPECT_FALSE(exists(dir.file("l")));
}

// A source interface that cannot carry the copy is named, with why, without --debug: fetra asks
// the platform's libraries that the library asked.
TEST(Cli, AnUnusableSourceInterfaceIsExplained) {
    temp_dir dir;
    // The table knows interface 7, which is up and has an IPv4 address only, and interface 8,
    // which is down. Index 9 is left out on purpose, as the unknown one.
    write_file(dir.file("table"), "vrf default 1\nif 7 eth7 vrf=default up ipv4=192.0.2.7\nif 8 eth8 vrf=default down\n");
    scoped_env table("FETRA_PLATFORM_TABLE", dir.file("table"));
    const struct {
        const char *server, *ifindex, *line;
    } rows[] = {
        {"127.0.0.1", "9", "fetra: the source interface (index 9) is unknown to the platform\n"},
        {"127.0.0.1", "8", "fetra: the source interface (index 8) is down; the copy left without it\n"},
        {"[::1]", "7", "fetra: the source interface (index 7) has no IPv6 address; the copy left without it\n"},
        {"127.0.0.1", "7", nullptr},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.ifindex);
        // Port 1 of loopback refuses at once: every copy fails.
        const auto run = run_fetra(std::string("copy http://") + r.server + ":1/f '" + dir.file("l") + "' --ifindex " + r.ifindex);
        EXPECT_EQ(run.code, 1) << run.err;
        if (r.line) {
            EXPECT_NE(run.err.find(r.line), std::string::npos) << run.err;
        } else {
            EXPECT_EQ(run.err.find("source interface"), std::string::npos) << run.err;
        }
    }
}

// fetra on a pseudo-terminal of its own, as a user at a terminal runs it.
class on_terminal {
  public:
    // Opens both ends of a new pseudo-terminal and starts fetra on the slave end. The test keeps a
    // slave descriptor of its own, so the terminal and its settings can still be read after fetra
    // has exited. O_NOCTTY keeps the test process from taking the terminal as its own, and
    // O_CLOEXEC keeps these descriptors out of fetra.
    explicit on_terminal(std::vector<std::string> args) {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
        const std::string slave_path = ptsname(master_);
        slave_ = open(slave_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        args.insert(args.begin(), build_path("cli/fetra"));
        std::vector<char *> argv;
        for (std::string &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            // Only the leader of a session without a terminal gets one by opening it, so setsid
            // must come before the open. With a controlling terminal, a typed \x03 becomes SIGINT
            // for fetra's process group; without one it would be a plain character.
            setsid();
            int tty = open(slave_path.c_str(), O_RDWR);  // becomes the controlling terminal
            if (tty < 0) _exit(126);
            dup2(tty, 0);
            dup2(tty, 1);
            dup2(tty, 2);
            execv(argv[0], argv.data());
            // _exit and not exit: the child is a copy of the test process, whose exit handlers and
            // buffered output must not run a second time.
            _exit(127);
        }
    }
    ~on_terminal() {
        // exit_code sets pid_ to -1 once the child has been reaped. Without this check kill would
        // get -1, which means every process that the user may signal.
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (slave_ >= 0) close(slave_);
        if (master_ >= 0) close(master_);
    }
    on_terminal(const on_terminal &) = delete;
    on_terminal &operator=(const on_terminal &) = delete;

    // Reads until the output holds text; false after the timeout.
    bool wait_for(const std::string &text, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        // The whole output so far is searched each time, so text that came with an earlier read is
        // found at once and text split over two reads is found too.
        while (output.find(text) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{master_, POLLIN, 0};
            // A timeout or an interrupted poll goes round the loop again, where the time left
            // decides; the poll never waits longer than that.
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[256];
            ssize_t n = read(master_, buf, sizeof buf);
            if (n <= 0) return false;
            output.append(buf, static_cast<std::size_t>(n));
        }
        return true;
    }
    void type(const std::string &text) { ASSERT_EQ(write(master_, text.data(), text.size()), static_cast<ssize_t>(text.size())); }
    bool echoing() const {
        termios t{};
        // The settings belong to the terminal and not to a descriptor, so the test's own slave end
        // shows what fetra set. A failed query counts as not echoing.
        return tcgetattr(slave_, &t) == 0 && (t.c_lflag & ECHO);
    }
    // The exit code, or -1 when fetra did not end within the timeout or was killed.
    int exit_code(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            int status = 0;
            // WNOHANG lets the loop keep its own time limit, as a plain wait would hang with a
            // fetra that does not end. A reaped child's id is given up at once, since the system
            // may hand it to another process.
            pid_t r = waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            if (std::chrono::steady_clock::now() > end) return -1;
            // A text that fetra is not expected to print, so the call reads whatever comes for 20
            // ms and then returns. Without it a full terminal buffer would stop fetra in a write,
            // and it would not reach its exit.
            wait_for("\x01never", std::chrono::milliseconds(20));  // drain, so fetra never blocks
        }
    }
    std::string output;

  private:
    int master_ = -1, slave_ = -1;
    pid_t pid_ = -1;
};

TEST(Cli, CtrlCAtThePasswordPromptRestoresEchoAndExits130) {
    temp_dir dir;
    on_terminal t({"copy", "scp://user@127.0.0.1/r", dir.file("l")});
    ASSERT_TRUE(t.wait_for("Password: ")) << t.output;
    // Echo has to be off by the time the prompt can be seen, or the first characters typed in
    // answer could show.
    EXPECT_FALSE(t.echoing());
    // No newline follows, so the prompt is still waiting for the rest of the line when the
    // interrupt comes. The expected 130 is 128 plus 2, the number of SIGINT.
    t.type("half a passw");
    t.type("\x03");  // the terminal's interrupt character
    EXPECT_EQ(t.exit_code(), 130) << t.output;
    EXPECT_TRUE(t.echoing());
    EXPECT_EQ(t.output.find("half"), std::string::npos) << t.output;
    EXPECT_FALSE(exists(dir.file("l")));
}

// Ctrl-C during the password dialogue: the library reports -2 (aborted), fetra exits 130 and
// the client is gone.
TEST(Cli, CtrlCDuringThePasswordDialogueExits130) {
    temp_dir dir;
    // The fake scp notes its process id, asks for a password as the real one does and then becomes
    // sleep through exec. exec keeps the id, so the noted number still names the client when the
    // test looks for it at the end.
    write_file(dir.file("scp"), "#!/bin/sh\necho $$ > \"$0.ran\"\nprintf \"user@h's password: \"\nread pw\nexec sleep 30\n", 0755);
    write_file(dir.file("pw"), "secret\n", 0600);
    scoped_env path("PATH", dir.path() + ":/usr/bin:/bin");
    on_terminal t({"copy", "scp://user@127.0.0.1/r", dir.file("l"), "--password-file", dir.file("pw")});
    // Waits up to 5 s for the fake to start. The interrupt has to come in the dialogue, not while
    // fetra is still getting ready.
    for (int i = 0; i < 500 && !exists(dir.file("scp.ran")); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the password is sent
    t.type("\x03");
    EXPECT_EQ(t.exit_code(), 130) << t.output;
    EXPECT_NE(t.output.find("fetra: interrupted"), std::string::npos) << t.output;
    EXPECT_EQ(t.output.find("secret"), std::string::npos) << t.output;
    EXPECT_TRUE(t.echoing());
    const pid_t client = static_cast<pid_t>(std::stol(read_file(dir.file("scp.ran"))));
    bool gone = false;
    // Signal 0 delivers nothing and only tells whether the process can be found. The loop ends as
    // soon as it cannot, or after about 2 s, since the client's end may come a little after
    // fetra's exit.
    for (int i = 0; i < 200 && !(gone = kill(client, 0) != 0); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(gone) << "the client " << client << " is still there";
}

// A TFTP server that never answers: the copy waits until it is interrupted.
TEST(Cli, CtrlCDuringTheCopyExits130AndClearsTheLine) {
    // The socket is bound to a port chosen by the system (port 0, read back with getsockname) and
    // is never read. It has to stay open: a closed port would be answered with an ICMP error,
    // which could end the copy before the interrupt does.
    int silent = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(silent, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ASSERT_EQ(getsockname(silent, reinterpret_cast<sockaddr *>(&a), &len), 0);
    temp_dir dir;
    {
        // The inner block ends fetra and its terminal before the socket is closed, even when an
        // assertion leaves the test early.
        on_terminal t({"copy", "tftp://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/f", dir.file("l")});
        ASSERT_TRUE(t.wait_for("Trying to connect")) << t.output;
        t.type("\x03");
        EXPECT_EQ(t.exit_code(), 130) << t.output;
        // A carriage return and the escape sequence that erases to the end of the line come first,
        // so the message does not stand behind the remains of a progress line.
        EXPECT_NE(t.output.find("\r\033[Kfetra: interrupted"), std::string::npos) << t.output;
        EXPECT_TRUE(t.echoing());
    }
    close(silent);
}

// A tree in which fetra's library finds the platform tools that a test puts in tools(): the
// library, taken first through LD_LIBRARY_PATH, beside a libexec of the test's own.
class tool_tree {
  public:
    // libexec must be made before libexec/fetra, because mkdir makes one level at a time. The
    // library is linked and not copied, so the tree uses the build under test. Each user of the
    // tree has to check ok: without the link fetra could load its library from elsewhere and look
    // for its tools there.
    tool_tree() {
        mkdir(dir.file("lib").c_str(), 0755);
        mkdir(dir.file("libexec").c_str(), 0755);
        mkdir(tools().c_str(), 0755);
        mkdir(bin().c_str(), 0755);
        ok = symlink(build_path("src/libfetra.so.0").c_str(), dir.file("lib/libfetra.so.0").c_str()) == 0;
    }
    std::string tools() const { return dir.file("libexec/fetra"); }
    std::string bin() const { return dir.file("bin"); }  // first on PATH: the stock clients
    std::string lib() const { return dir.file("lib"); }
    temp_dir dir;
    bool ok = false;
};

// fetra started with its output in a file, in the tree's environment.
class started_fetra {
  public:
    // Standard output and error share one file description, so their lines stay in the order in
    // which they were written. The strings are built before the fork, and the environment is
    // changed in the child alone, so the test process keeps its own PATH and library path.
    started_fetra(const tool_tree &tree, std::vector<std::string> args, const std::string &out) : out_(out) {
        args.insert(args.begin(), build_path("cli/fetra"));
        std::vector<char *> argv;
        for (std::string &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const std::string path = tree.bin() + ":/usr/bin:/bin";
        pid_ = fork();
        if (pid_ == 0) {
            setenv("LD_LIBRARY_PATH", tree.lib().c_str(), 1);
            setenv("PATH", path.c_str(), 1);
            int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), none = open("/dev/null", O_RDONLY);
            if (fd < 0 || none < 0) _exit(126);
            dup2(none, 0);
            dup2(fd, 1);
            dup2(fd, 2);
            execv(argv[0], argv.data());
            _exit(127);
        }
    }
    ~started_fetra() {
        // After exit_code has reaped the child pid_ is -1, and there is nothing left to kill.
        // Otherwise a test that stopped early still leaves no fetra behind.
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    started_fetra(const started_fetra &) = delete;
    started_fetra &operator=(const started_fetra &) = delete;

    pid_t pid() const { return pid_; }
    std::string output() const { return read_file(out_); }
    // The exit code, or -1 when fetra was killed or did not end within the timeout.
    int exit_code(std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            if (std::chrono::steady_clock::now() > end) return -1;
            // A plain sleep is enough between two looks: the output goes to a file, so unlike on a
            // terminal fetra cannot block because nobody reads it.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

  private:
    std::string out_;
    pid_t pid_ = -1;
};

// Waits up to 10 s for the file to hold text.
bool file_shows(const std::string &path, const std::string &text) {
    for (int i = 0; i < 1000; ++i) {
        if (read_file(path).find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// The process ids in a file, one a line.
std::vector<pid_t> pids_in(const std::string &path) {
    std::vector<pid_t> pids;
    const std::string text = read_file(path);
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        // Empty lines are passed over, since std::stol throws when it finds no number. A last line
        // without a newline is still taken.
        if (end > at) pids.push_back(static_cast<pid_t>(std::stol(text.substr(at, end - at))));
        at = end + 1;
    }
    return pids;
}

// Whether the process is gone within two seconds (a zombie counts as gone).
bool gone(pid_t pid) {
    for (int i = 0; i < 200; ++i) {
        const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
        // The state letter stands two places after the parenthesis that closes the program's name.
        // The name may itself hold blanks and parentheses, as in "12 (a) b) S", so the last ')' is
        // the one to look for. A zombie has ended and merely waits for its parent to collect it.
        const std::size_t paren = stat.rfind(')');
        if (stat.empty() || (paren != std::string::npos && stat.compare(paren + 2, 1, "Z") == 0)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

std::vector<std::string> names_in(const std::string &dir) {
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    // A directory is listed in no fixed order, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    return names;
}

// A client that starts, notes its id (and that of a process of its own, which outlives it when
// the client is killed), writes part of the file and waits for ever; `stubborn` ignores SIGTERM
// and SIGHUP. `local` is the shell's word for the file it writes.
std::string slow_client(const std::string &pids, const char *local, bool stubborn, bool asks_password) {
    std::string script = "#!/bin/sh\n";
    // An ignored signal stays ignored in the processes a shell starts, so with the trap the
    // background sleep is as stubborn as the script itself. The line must therefore stand before
    // the sleep.
    if (stubborn) script += "trap '' TERM HUP\n";
    if (asks_password) script += "printf \"user@h's password: \"\nread pw\n";
    // Walks through the arguments and keeps the word after -o in $out and the last word in $last.
    // From "curl -o /d/x URL" it takes /d/x as the file to write; for scp the last word is the
    // destination.
    script += "for a; do [ \"$prev\" = -o ] && out=$a; prev=$a; last=$a; done\n";
    // The background process is noted first and the script itself second, so two lines in the file
    // mean that both are running.
    script += "sleep 60 &\necho $! >> '" + pids + "'\necho $$ >> '" + pids + "'\n";
    // local goes into the script unexpanded, between double quotes, so the shell fills in $4, $out
    // or $last when it runs and a path with blanks stays one word.
    script += std::string("printf partial > \"") + local + "\"\n";
    // A loop and not one long sleep, so the script goes on even if its current sleep is ended: it
    // has to be stopped itself.
    script += "while :; do sleep 1; done\n";
    return script;
}

// SIGTERM, SIGHUP or SIGINT to fetra mid-copy ends the copy and every process of it, and fetra exits
// 128+n with the destination as it was and nothing beside it: through the platform tools, a
// stock client, the password dialogue (its client in a session of its own) and the TFTP client
// library inside the copy's process.
TEST(Cli, EndingSignalsEndTheCopyAndEveryProcessOfIt) {
    int silent = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(silent, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ASSERT_EQ(getsockname(silent, reinterpret_cast<sockaddr *>(&a), &len), 0);
    const std::string silent_port = std::to_string(ntohs(a.sin_port));

    // Six ways of copying, each ended by three signals, make 18 runs. They differ in who has to be
    // stopped: a tool or client with a process of its own, one that SIGTERM and SIGHUP do not
    // move, one in another session that a signal to fetra's group does not reach, and a copy with
    // no client program at all.
    struct row {
        const char *name;
        const char *url;        // with PORT for the silent server's port
        const char *client;     // the fake's name; null: the copy runs in fetra's own library
        bool tool;              // a platform tool, else a stock client on PATH
        const char *local;      // the shell's word for the file it writes
        bool stubborn = false;  // ignores SIGTERM and SIGHUP
        bool password = false;  // through the password dialogue
    } rows[] = {
        {"tftp tool", "tftp://127.0.0.1/image.bin", "quen-tftp", true, "$4"},
        {"ftp tool", "ftp://127.0.0.1/image.bin", "ftp", true, "$4"},
        {"ftp tool that ignores SIGTERM", "ftp://127.0.0.1/image.bin", "ftp", true, "$4", true},
        {"http curl", "http://127.0.0.1/image.bin", "curl", false, "$out"},
        {"scp dialogue", "scp://user@127.0.0.1/image.bin", "scp", false, "$last", false, true},
        {"tftp library", "tftp://127.0.0.1:PORT/image.bin", nullptr, false, ""},
    };
    for (const row &r : rows) {
        // SIGINT sent to fetra alone, not by the terminal to its whole group, ends the copy too.
        for (int signo : {SIGTERM, SIGHUP, SIGINT}) {
            SCOPED_TRACE(std::string(r.name) + " " + strsignal(signo));
            // A fresh tree for each run, so the noted ids, the destination and the output of one
            // run cannot be taken for those of the next.
            tool_tree tree;
            ASSERT_TRUE(tree.ok);
            // The old file holds random bytes, so neither an empty file nor the client's "partial"
            // could pass for it.
            const std::string pids = tree.dir.file("pids"), dest_dir = tree.dir.file("dest"),
                              dest = dest_dir + "/image.bin", old = random_bytes(10000);
            mkdir(dest_dir.c_str(), 0755);
            write_file(dest, old);
            if (r.client)
                write_file((r.tool ? tree.tools() : tree.bin()) + "/" + r.client,
                           slow_client(pids, r.local, r.stubborn, r.password), 0755);
            std::string url = r.url;
            // The silent server's port is known only at run time, so it is put in here. Rows
            // without PORT in their URL are left as they are.
            if (std::size_t port = url.find("PORT"); port != std::string::npos) url.replace(port, 4, silent_port);
            std::vector<std::string> args = {"copy", url, dest};
            if (r.password) {
                write_file(tree.dir.file("pw"), "secret\n", 0600);
                args.insert(args.end(), {"--password-file", tree.dir.file("pw")});
            }
            started_fetra f(tree, args, tree.dir.file("out"));
            if (r.client) {
                // Both ids noted: the client is writing.
                for (int i = 0; i < 1000 && pids_in(pids).size() < 2; ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                ASSERT_EQ(pids_in(pids).size(), 2u) << f.output();
            } else {
                // The library's copy has no script to note an id, so its connection message is the
                // sign that the transfer is under way.
                ASSERT_TRUE(file_shows(tree.dir.file("out"), "Trying to connect")) << f.output();
            }
            // The signal goes to fetra's process alone. The client gets nothing directly, so its
            // end has to be fetra's doing.
            ASSERT_EQ(kill(f.pid(), signo), 0);
            // 128 plus the signal's number: 129 for SIGHUP, 130 for SIGINT and 143 for SIGTERM.
            EXPECT_EQ(f.exit_code(), 128 + signo) << f.output();
            // sigabbrev_np gives the name without its prefix, "TERM" for SIGTERM, so the line
            // reads "fetra: ended by SIGTERM". SIGINT has words of its own.
            const std::string said = signo == SIGINT ? std::string("fetra: interrupted\n")
                                                     : std::string("fetra: ended by SIG") + sigabbrev_np(signo) + "\n";
            EXPECT_NE(f.output().find(said), std::string::npos) << f.output();
            EXPECT_EQ(f.output().find("successful"), std::string::npos) << f.output();
            for (pid_t p : pids_in(pids)) EXPECT_TRUE(gone(p)) << "process " << p << " of the copy is still there";
            // Compared inside EXPECT_TRUE and not with EXPECT_EQ, so that a failure does not print
            // thousands of random bytes.
            EXPECT_TRUE(read_file(dest) == old) << "the old file changed";
            // A partial file left beside the destination under another name would show here, while
            // the comparison above looks at the old file alone.
            EXPECT_EQ(names_in(dest_dir), std::vector<std::string>{"image.bin"});
            for (pid_t p : pids_in(pids)) kill(p, SIGKILL);  // none should be left; none stays if one is
        }
    }
    close(silent);
}

// The CA file reaches curl as CURL_CA_BUNDLE, for the copy.
TEST(Cli, CaFileReachesCurlAsItsBundle) {
    tool_tree tree;
    ASSERT_TRUE(tree.ok);
    const std::string seen = tree.dir.file("seen"), ca = tree.dir.file("ca.pem");
    write_file(ca, "-----BEGIN CERTIFICATE-----\n");
    // The fake curl adds one line to the seen file at each run. ${CURL_CA_BUNDLE-unset} gives
    // "unset" only when the variable does not exist; one that is set but empty would give an empty
    // line. It also writes the file named after -o, so that the copy succeeds.
    write_file(tree.bin() + "/curl",
               "#!/bin/sh\nprintf '%s\\n' \"${CURL_CA_BUNDLE-unset}\" >> '" + seen +
                   "'\nfor a; do [ \"$prev\" = -o ] && out=$a; prev=$a; done\necho new > \"$out\"\n",
               0755);
    // A bundle set in the developer's own environment would reach the second run and look as if
    // fetra had set it.
    scoped_env none("CURL_CA_BUNDLE", std::nullopt);
    {
        started_fetra f(tree, {"copy", "https://127.0.0.1/f", tree.dir.file("l"), "--ca-file", ca}, tree.dir.file("out"));
        EXPECT_EQ(f.exit_code(), 0) << f.output();
    }
    {
        // The same copy without the option. fetra must leave the variable unset here, so the seen
        // file ends with the CA file's path from the first run and then "unset".
        started_fetra f(tree, {"copy", "https://127.0.0.1/f", tree.dir.file("l2")}, tree.dir.file("out"));
        EXPECT_EQ(f.exit_code(), 0) << f.output();
    }
    EXPECT_EQ(read_file(seen), ca + "\nunset\n");
}

// fetra's words after the library's messages fit the path: the dialogue's -1 is the failure it
// named; the guarded runner's a refusal or a client that did not start; a client's status once.
TEST(Cli, TheResultsWordsFitThePath) {
    // In the first row the fake stays alive for 5 s after its message, so the failure is taken
    // from what it prints. In the second the tool would exit 0 if it ran, so exit code 4 shows
    // that the ';' was refused before that. In the third the client ends with status 1, and that
    // status is what fetra reports.
    struct row {
        const char *name;
        std::vector<std::string> args;
        const char *client;  // a stock client on PATH, or a tool with tool
        bool tool;
        const char *script;
        std::vector<const char *> shows;
        int exit;
    } rows[] = {
        {"scp dialogue, no such file", {"copy", "scp://user@127.0.0.1/r", "LOCAL", "--password-file", "PW"}, "scp", false,
         "#!/bin/sh\nprintf \"user@h's password: \"\nread pw\necho 'scp: /r: No such file or directory'\nsleep 5\n",
         {"\nError: no such file\n", "fetra: copy failed: the failure shown above (-1)\n"}, 1},
        {"tftp tool refusal", {"tftp", "get", "--server", "a;b", "--remote", "r", "--local", "LOCAL"}, "quen-tftp", true,
         "#!/bin/sh\nexit 0\n",
         {"Invalid character ';' in parameter\n",
          "fetra: copy failed: refused before anything ran, or the client did not start (-1)\n"}, 4},
        {"sftp dialogue, client fails", {"copy", "sftp://user@127.0.0.1/r", "LOCAL", "--password-file", "PW"}, "sftp",
         false, "#!/bin/sh\nprintf \"user@h's password: \"\nread pw\necho 'File \"/r\" not found.'\nexit 1\n",
         {"File \"/r\" not found.", "fetra: copy failed: the client exited with status 1\n"}, 1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        tool_tree tree;
        ASSERT_TRUE(tree.ok);
        write_file(tree.dir.file("pw"), "secret\n", 0600);
        write_file((r.tool ? tree.tools() : tree.bin()) + "/" + r.client, r.script, 0755);
        std::vector<std::string> args = r.args;
        // The rows are written before any tree exists, so LOCAL and PW stand for paths that are
        // known only here.
        for (std::string &a : args) {
            if (a == "LOCAL") a = tree.dir.file("l");
            if (a == "PW") a = tree.dir.file("pw");
        }
        started_fetra f(tree, args, tree.dir.file("out"));
        EXPECT_EQ(f.exit_code(), r.exit) << f.output();
        const std::string out = f.output();
        for (const char *text : r.shows) EXPECT_NE(out.find(text), std::string::npos) << text << " in:\n" << out;
        EXPECT_EQ(out.find("could not connect"), std::string::npos) << out;
        // fetra says its part once, last.
        const std::size_t mine = out.find("fetra: ");
        ASSERT_NE(mine, std::string::npos) << out;
        EXPECT_EQ(out.find("fetra: ", mine + 1), std::string::npos) << out;
        EXPECT_EQ(out.find('\n', mine), out.size() - 1) << out;
        EXPECT_FALSE(exists(tree.dir.file("l")));
    }
}

} // namespace
