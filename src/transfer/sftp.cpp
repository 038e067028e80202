// SFTP in both directions: with a held password the client runs on a pseudo-terminal and the
// dialogue answers its prompt; otherwise the batch runner feeds it its commands on a pipe and
// the client asks the user at the terminal for whatever it needs.
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/boundary.h"
#include "core/command.h"
#include "core/operands.h"
#include "core/paths.h"
#include "core/spawn.h"
#include "core/unique_fd.h"
#include "fetra.h"
#include "netctx/netctx.h"
#include "proc/batch.h"

namespace {

using fetra::command;
using words = std::vector<std::string>;

constexpr std::size_t kTextLimit = 255;  // the target word and the namespace prefix
constexpr const char *kAllocMessage = "Error: Unable to allocate memory.";

enum class direction { get, put };

struct sftp_call {
    const copy_request &req;
    direction dir;
    bool password_path;
    bool platform_tool;  // else the stock client, maybe behind the namespace words
    int ip_version = 0;
    fetra::source_interface srcif{};
};

// The platform tool is tried only when the stock client is not asked for.
bool platform_tool_chosen(const copy_request &req) {
    return !req.use_netns && fetra::file_exists(fetra::tool_path("quen_sftp"));
}

// Whether the stock client runs behind "sudo ip netns exec VRF". The upload's password path
// does so whatever use_netns says, but never with an empty VRF name: `ip netns exec ""` cannot
// succeed, and without a name the client belongs outside any namespace.
bool behind_namespace(const sftp_call &call) {
    if (call.platform_tool) return false;
    if (!call.password_path) return call.req.use_netns;
    return call.dir == direction::put && *fetra::or_empty(call.req.vrf);
}

// sudo must not ask for its own password on the pseudo-terminal: it would be given the
// server's. On the batch path the user answers sudo at the terminal.
command client_words(const sftp_call &call) {
    command cmd;
    if (call.platform_tool) return cmd.add(fetra::tool_path("quen_sftp"));
    if (behind_namespace(call)) {
        cmd.add("sudo");
        if (call.password_path) cmd.add("-n");
        cmd.add("ip").add("netns").add("exec").add(fetra::or_empty(call.req.vrf));
    }
    return cmd.add("sftp");
}

std::string bind_word(const fetra::source_interface &srcif) {
    return std::string("BindAddress=") + srcif.name;
}

// user@server, or user@[server] and so on for IP version 6.
std::string host_word(const sftp_call &call) {
    const bool v6 = call.ip_version == 6;
    return std::string(fetra::or_empty(call.req.user)) + (v6 ? "@[" : "@") + call.req.server + (v6 ? "]" : "");
}

// sftp splices the path of its remote operand and its local operand unquoted into a "get"
// command of its batch language, so a blank would split them, a '#' end them and a '*' fetch
// every file it matches. Quoted, they stay literal; an absolute path keeps its leading '/'
// outside the quotes, as sftp prefixes any other path with its working directory.
std::string spliced_path(const std::string &path) {
    if (path.empty() || path[0] != '/') return fetra::sftp_batch_quote(path);
    std::string spliced = "/";
    spliced += fetra::sftp_batch_quote(path.substr(1));
    return spliced;
}

void trace_and_mask(const std::string &line) {
    std::fputs(fetra::mask_secret(line, g_terminal_password).c_str(), stdout);
    std::printf("Password:%s \n", fetra::kPasswordMask);
}

int feed_password(const command &cmd) {
    std::vector<char *> argv;
    for (const std::string &word : cmd.words) argv.push_back(const_cast<char *>(word.c_str()));
    argv.push_back(nullptr);
    fetra::flush_output();
    return invoke_with_term_and_feed_password(argv.data(), g_terminal_password);
}

// The upload's batch file, "/tmp/batchfile.<pid>": made afresh, never through whatever stood
// at its name, and removed however the call ends (an allocation failure included).
class batch_file {
  public:
    batch_file() {
        std::snprintf(path_, sizeof path_, "/tmp/batchfile.%d", static_cast<int>(getpid()));
        unlink(path_);
        fd_ = open(path_, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    }
    ~batch_file() {
        if (fd_ < 0) return;
        close(fd_);
        unlink(path_);
    }
    batch_file(const batch_file &) = delete;
    batch_file &operator=(const batch_file &) = delete;

    // false when the file could not be made or the line not written whole.
    bool write_line(const std::string &line) {
        return fd_ >= 0 && fetra::write_all(fd_, line.data(), line.size());
    }
    const char *path() const { return path_; }

  private:
    char path_[40];
    int fd_ = -1;
};

int password_put(const sftp_call &call) {
    const copy_request &req = call.req;
    const bool bind = call.srcif.valid == 1;
    command cmd = client_words(call);
    cmd.add("-o");
    if (bind) cmd.add(bind_word(call.srcif)).add("-o");
    cmd.add("BatchMode=no").add("-b");

    batch_file batch;
    const std::string line = std::string("put ") + fetra::sftp_batch_quote(req.local_path) + " " +
                             fetra::sftp_batch_quote(req.remote_path) + "\n";
    if (!batch.write_line(line)) {
        std::puts("Error: Unable to open sftp batchfile.");
        return COPY_ERR_FAILED;
    }
    cmd.add(batch.path()).add(host_word(call));

    if (req.debug) trace_and_mask("Command: " + cmd.text() + "\n");
    return feed_password(cmd);
}

// A recursive request is copied as a plain download here: no "-r".
int password_get(const sftp_call &call) {
    const copy_request &req = call.req;
    const bool bind = call.srcif.valid == 1;
    command cmd = client_words(call);
    if (bind) cmd.add("-o").add(bind_word(call.srcif)).add("-o BatchMode=no");
    else cmd.add("-o").add("BatchMode=no");
    cmd.add(host_word(call) + ":" + spliced_path(req.remote_path)).add(spliced_path(req.local_path));

    if (req.debug) trace_and_mask("Command:" + cmd.text() + (bind ? " \n" : "\n"));
    return feed_password(cmd);
}

int batch_path(const sftp_call &call, const words &upload_options) {
    const copy_request &req = call.req;
    const std::string target = host_word(call);
    // A cut target would reach another host.
    if (!fetra::within_limit(target, kTextLimit)) return COPY_ERR_FAILED;
    words options = upload_options;
    if (call.dir == direction::get) {
        if (call.srcif.valid == 1) options = {"-o", bind_word(call.srcif)};
        for (const char *w : {"-o", "BatchMode=no", "-b", "-"}) options.push_back(w);
    }
    std::fputs("\n", stdout);
    const words client = client_words(call).words;
    if (call.dir == direction::put)
        return run_sftp_batch_put(client, target, nullptr, req.local_path, req.remote_path, options, req.debug);
    return run_sftp_batch_get(client, target, call.platform_tool ? "progress" : nullptr, req.local_path,
                              req.remote_path, options, req.debug, req.recursive);
}

// Whatever must hold before anything runs: the operands, the namespace prefix and, where a
// batch is written, paths without a line break.
bool acceptable(const sftp_call &call) {
    const copy_request &req = call.req;
    fetra::operand_rules rules;
    rules.vrf_in_prefix = behind_namespace(call);
    if (!fetra::operands_acceptable(req, call.ip_version, rules)) return false;
    if (rules.vrf_in_prefix) {
        command prefix = client_words(call);
        prefix.words.pop_back();  // the client itself
        // A cut VRF name would run the client in another namespace.
        if (!fetra::within_limit(prefix.text(), kTextLimit)) return false;
    }
    const bool writes_batch = !call.password_path || call.dir == direction::put;
    return !writes_batch || (!fetra::batch_path_has_line_break(req.local_path) &&
                             !fetra::batch_path_has_line_break(req.remote_path));
}

int sftp_transfer(const copy_request *req, direction dir) {
    return fetra::guarded(kAllocMessage, [&] {
        if (fetra::missing_parameter(req)) return COPY_ERR_FAILED;
        // The test is on the pointer alone: an empty held password still takes the dialogue.
        sftp_call call{*req, dir, g_terminal_password != nullptr, platform_tool_chosen(*req)};
        call.ip_version = fetra::query_ip_version(req->server, req->debug);
        if (!acceptable(call)) return COPY_ERR_FAILED;

        bool shortcut_taken = false;
        if (int rc = fetra::select_routing_context(req, fetra::routing_variant::sftp, &call.srcif, &shortcut_taken))
            return rc;
        // Composed before the path is chosen; the shell's own context gives the upload none.
        words upload_options;
        if (dir == direction::put && !shortcut_taken) {
            if (call.srcif.valid == 1) upload_options = {"-o", bind_word(call.srcif)};
            upload_options.push_back("-o");
            upload_options.push_back("BatchMode=no");
        }
        if (!call.password_path) return batch_path(call, upload_options);
        return dir == direction::put ? password_put(call) : password_get(call);
    });
}

} // namespace

extern "C" {

FETRA_API int fetra_sftp_get(const copy_request *req) { return sftp_transfer(req, direction::get); }

FETRA_API int fetra_sftp_put(const copy_request *req) { return sftp_transfer(req, direction::put); }

}
