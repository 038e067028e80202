// fetra: a small caller of libfetra in the shell's place. It fills one copy_request from its
// options, calls the exported function for a protocol and direction, and reports the result.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <termios.h>
#include <unistd.h>

#include "fetra.h"

namespace {

const char *const kUsage =
    "usage: fetra PROTOCOL DIRECTION [options]\n"
    "\n"
    "Copies one file between this host and a server through libfetra.\n"
    "  PROTOCOL   tftp, scp, ftp\n"
    "  DIRECTION  get (server to here) or put (here to server)\n"
    "\n"
    "Options, named after the copy_request fields:\n"
    "  --server HOST      server name or address (IPv6 without brackets)   required\n"
    "  --local PATH       local file: the source of put, the destination of get   required\n"
    "  --remote PATH      file on the server   required\n"
    "  --port N           server port (0: the protocol's default)\n"
    "  --user NAME        user name on the server\n"
    "  --vrf NAME         routing context to run in\n"
    "  --ifindex N        source interface index\n"
    "  --debug            print the library's trace lines\n"
    "  --recursive        copy a directory tree (scp)\n"
    "  --compact ARG      compact the image after an scp get, ARG for the compaction tool\n"
    "  --use-netns        run the stock client in the VRF's network namespace (scp, ftp)\n"
    "  --password-prompt  ask for the server's password and hold it for the copy (scp, ftp): on the\n"
    "                     terminal without echo, or one line from standard input when that is\n"
    "                     not a terminal\n"
    "  --help             this text\n"
    "\n"
    "Exit status: 0 when the library returned 0; otherwise 1, after printing the result\n"
    "(in hex for the library's own 0x4087xxxx codes).\n";

// What the shell holds beside the request: the compaction record and the password.
compact_context compaction = {};
bool password_prompt = false;
std::string held_password;

struct option_spec {
    const char *name;
    bool takes_value;
    void (*apply)(copy_request &, const char *);
};

unsigned long parse_number(const char *text, const char *option) {
    char *end = nullptr;
    unsigned long v = std::strtoul(text, &end, 10);
    if (!*text || *end) {
        std::fprintf(stderr, "fetra: %s takes a number, not '%s'\n", option, text);
        std::exit(2);
    }
    return v;
}

const option_spec kOptions[] = {
    {"--server", true, [](copy_request &r, const char *v) { r.server = v; }},
    {"--local", true, [](copy_request &r, const char *v) { r.local_path = v; }},
    {"--remote", true, [](copy_request &r, const char *v) { r.remote_path = v; }},
    {"--port", true, [](copy_request &r, const char *v) { r.port = static_cast<int32_t>(parse_number(v, "--port")); }},
    {"--user", true, [](copy_request &r, const char *v) { r.user = v; }},
    {"--vrf", true, [](copy_request &r, const char *v) { r.vrf = v; }},
    {"--ifindex", true, [](copy_request &r, const char *v) { r.src_ifindex = static_cast<uint32_t>(parse_number(v, "--ifindex")); }},
    {"--debug", false, [](copy_request &r, const char *) { r.debug = true; }},
    {"--recursive", false, [](copy_request &r, const char *) { r.recursive = true; }},
    {"--compact", true, [](copy_request &r, const char *v) { r.compact = true; compaction.compact_arg = v; }},
    {"--use-netns", false, [](copy_request &r, const char *) { r.use_netns = true; }},
    {"--password-prompt", false, [](copy_request &, const char *) { password_prompt = true; }},
};

struct transfer {
    const char *protocol, *direction;
    int (*call)(const copy_request *);
};

const transfer kTransfers[] = {
    {"tftp", "get", fetra_tftp_get},
    {"tftp", "put", fetra_tftp_put},
    {"scp", "get", [](const copy_request *r) { return fetra_scp_get(r, &compaction); }},
    {"scp", "put", fetra_scp_put},
    {"ftp", "get", fetra_ftp_get},
    {"ftp", "put", fetra_ftp_put},
};

// Reads the password as the shell would ask for it: on the terminal without echo, else one
// line from standard input (for scripts). False when nothing could be read.
bool read_password(std::string &out) {
    const bool tty = isatty(STDIN_FILENO);
    termios saved = {};
    bool quieted = false;
    if (tty) {
        std::fputs("Password: ", stderr);
        std::fflush(stderr);
        if (tcgetattr(STDIN_FILENO, &saved) == 0) {
            termios quiet = saved;
            quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
            quieted = tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
        }
    }
    bool got = false;
    out.clear();
    for (char c; read(STDIN_FILENO, &c, 1) == 1;) {
        got = true;
        if (c == '\n') break;
        out += c;
    }
    if (!out.empty() && out.back() == '\r') out.pop_back();
    if (quieted) tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    if (tty) std::fputs("\n", stderr);
    return got;
}

const char *code_name(int result) {
    switch (result) {
    case COPY_ERR_NOT_RESOLVED: return "COPY_ERR_NOT_RESOLVED";
    case COPY_ERR_FORK: return "COPY_ERR_FORK";
    case COPY_ERR_EXEC: return "COPY_ERR_EXEC";
    case COPY_ERR_FAILED: return "COPY_ERR_FAILED";
    case COPY_ERR_NO_SHELL: return "COPY_ERR_NO_SHELL";
    }
    return nullptr;
}

// Steps of the progress indicator so far; the library does not know a total, so the bar fills
// and starts again.
int progress_steps = 0;
constexpr int kBarWidth = 40;

} // namespace

// The shell's progress indicator: a bar on the terminal that fills a cell a step, erased when
// the copy ends.
extern "C" void qarv_util_rollbar_update(int finish) {
    if (!isatty(STDOUT_FILENO)) return;
    if (finish) {
        if (progress_steps) std::printf("\r%*s\r", kBarWidth + 2, "");
        progress_steps = 0;
    } else {
        const int filled = progress_steps % kBarWidth + 1;
        std::printf("\r[%.*s%*s]", filled, "########################################", kBarWidth - filled, "");
        ++progress_steps;
    }
    std::fflush(stdout);
}

int main(int argc, char **argv) {
    if (argc >= 2 && std::strcmp(argv[1], "--help") == 0) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (argc < 3) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    const transfer *chosen = nullptr;
    for (const transfer &t : kTransfers)
        if (std::strcmp(t.protocol, argv[1]) == 0 && std::strcmp(t.direction, argv[2]) == 0) chosen = &t;
    if (!chosen) {
        std::fprintf(stderr, "fetra: no transfer '%s %s' (see fetra --help)\n", argv[1], argv[2]);
        return 2;
    }

    copy_request req = {};
    for (int i = 3; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0) {
            std::fputs(kUsage, stdout);
            return 0;
        }
        const option_spec *known = nullptr;
        for (const option_spec &o : kOptions)
            if (std::strcmp(o.name, argv[i]) == 0) known = &o;
        if (!known) {
            std::fprintf(stderr, "fetra: unknown option '%s' (see fetra --help)\n", argv[i]);
            return 2;
        }
        const char *value = nullptr;
        if (known->takes_value) {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "fetra: %s needs a value\n", argv[i]);
                return 2;
            }
            value = argv[++i];
        }
        known->apply(req, value);
    }

    if (password_prompt) {
        if (!read_password(held_password)) {
            std::fputs("fetra: no password given\n", stderr);
            return 2;
        }
        // FTP takes its password in the request; the others from what the shell holds.
        if (std::strcmp(chosen->protocol, "ftp") == 0) req.password = held_password.c_str();
        else g_terminal_password = held_password.c_str();
    }

    int result = chosen->call(&req);
    if (result == 0) return 0;
    std::fflush(stdout);
    if (const char *name = code_name(result)) std::fprintf(stderr, "fetra: failed: 0x%08x (%s)\n", static_cast<unsigned>(result), name);
    else std::fprintf(stderr, "fetra: failed: %d\n", result);
    return 1;
}
