// Helpers shared by the tests, the benchmarks and the fuzz target: captured output, temporary
// directories, the transfers by protocol and way, the fake client's record, and checks that
// nothing is left behind.
#pragma once

#include <sys/types.h>

#include <csignal>
#include <cstddef>
#include <functional>
#include <utility>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fetra.h"

namespace testing_support {

enum class way { get, put };
enum class protocol { tftp, scp, ftp, sftp, http, https };
// Every protocol, in the order the fuzz target calls them.
inline constexpr protocol kProtocols[] = {protocol::tftp, protocol::scp, protocol::ftp,
                                          protocol::sftp, protocol::http, protocol::https};

// The exported transfer of p in direction d. Only the SCP download reads ctx, and only the
// HTTP upload takes http_password: its password is an argument of its own, not the request's.
inline int transfer(protocol p, way d, const copy_request &req, const compact_context *ctx = nullptr,
                    const char *http_password = nullptr) {
    const bool get = d == way::get;
    switch (p) {
    case protocol::tftp: return get ? fetra_tftp_get(&req) : fetra_tftp_put(&req);
    case protocol::scp: return get ? fetra_scp_get(&req, ctx) : fetra_scp_put(&req);
    case protocol::ftp: return get ? fetra_ftp_get(&req) : fetra_ftp_put(&req);
    case protocol::sftp: return get ? fetra_sftp_get(&req) : fetra_sftp_put(&req);
    case protocol::http: return get ? fetra_http_get(&req) : fetra_http_put(&req, http_password);
    case protocol::https: return get ? fetra_https_get(&req) : fetra_https_put(&req);
    }
    return -1;
}
// "scp get", "https put", ...
std::string name_of(protocol p, way d);

// The words with one blank between each two, as a trace shows a command.
std::string joined(const std::vector<std::string> &words);

// Standard output and error sent to other descriptors for a scope (-1 leaves one as it is),
// flushed on both sides of the switch.
class redirected_output {
  public:
    redirected_output(int out, int err);
    ~redirected_output();
    redirected_output(const redirected_output &) = delete;
    redirected_output &operator=(const redirected_output &) = delete;
    int saved_err() const { return saved_err_; }

  private:
    int saved_out_ = -1, saved_err_ = -1;
};

// Output sent to /dev/null for a scope: standard output, and with errors_too standard error.
class quiet_output {
  public:
    explicit quiet_output(bool errors_too = true);
    ~quiet_output();
    quiet_output(const quiet_output &) = delete;
    quiet_output &operator=(const quiet_output &) = delete;

  private:
    int null_;
    std::optional<redirected_output> to_null_;
};

// What a call printed on descriptors 1 and 2, and what it returned.
struct captured {
    std::string out, err;
    int result = 0;
};
captured capture(const std::function<int()> &call);

// A fresh directory, removed with everything in it at the end of the scope.
class temp_dir {
  public:
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir &) = delete;
    temp_dir &operator=(const temp_dir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

void write_file(const std::string &path, const std::string &content, int mode = 0644);
std::string read_file(const std::string &path);
bool exists(const std::string &path);

// Sets (or with nullopt unsets) an environment variable for the scope.
class scoped_env {
  public:
    scoped_env(const char *name, std::optional<std::string> value);
    ~scoped_env();
    scoped_env(const scoped_env &) = delete;
    scoped_env &operator=(const scoped_env &) = delete;

  private:
    std::string name_;
    std::optional<std::string> old_;
};

// The working directory for the scope.
class scoped_cwd {
  public:
    explicit scoped_cwd(const std::string &dir);
    ~scoped_cwd();
    scoped_cwd(const scoped_cwd &) = delete;
    scoped_cwd &operator=(const scoped_cwd &) = delete;

  private:
    std::string old_;
};

// The variable's value, or fallback when it is unset.
std::string env_or(const char *name, const std::string &fallback);

// The password that the shell holds (g_terminal_password) for the length of a scope.
class held_password {
  public:
    explicit held_password(std::string pw) : pw_(std::move(pw)) { g_terminal_password = pw_.c_str(); }
    ~held_password() { g_terminal_password = nullptr; }
    held_password(const held_password &) = delete;
    held_password &operator=(const held_password &) = delete;

  private:
    std::string pw_;
};

// Runs call in a child process that has given up root for nobody and may start no process
// (root is exempt from the process limit), its standard output sent away. call's result, or
// nullopt when there is no user nobody or the child could not become it.
std::optional<int> as_nobody_without_processes(const std::function<int()> &call);

// Paths in the build tree and the source tree.
std::string build_path(const std::string &relative);
std::string source_path(const std::string &relative);

// Where the platform stand-ins are built: their libraries (FETRA_PLATFORM_DIR) and their tools
// (FETRA_PLATFORM_BIN), else the build tree's.
std::string platform_dir();
std::string platform_bin();

// The stand-in libraries, and a directory of links to them in dir/NAME: a library in
// `variants` is the variant lacking the named function, one in `absent` is not there.
inline constexpr const char *kPlatformLibraries[] = {"libvrfctx.so", "libifdir.so", "libsrcif.so", "libaddr4.so",
                                                     "libaddr6.so"};
void link_platform_libraries(const std::string &dir, const std::map<std::string, std::string> &variants = {},
                             const std::set<std::string> &absent = {});

// n bytes that no compression or coincidence makes look alike.
std::string random_bytes(std::size_t n);

// A program started with words (the first found on PATH), the descriptors in to_null opened
// on /dev/null; its pid, or -1. wait_for gives its wait status.
pid_t start_program(const std::vector<std::string> &words, const std::vector<int> &to_null = {});
int wait_for(pid_t pid);

// The fake client (FAKE_CLIENT, else the one in the build tree).
std::string fake_client();
// Installs the fake client as dir/name.
void install_fake(const std::string &dir, const std::string &name);

// One run of the fake client as it recorded itself.
struct fake_run {
    std::vector<std::string> argv;
    std::map<std::string, std::string> env;  // QUEN_* variables
    bool stdin_tty = false;
    std::optional<std::string> stdin_text;
    std::vector<std::string> answers;
    bool ended = false;                      // reached its end of script
};
std::vector<fake_run> read_record(const std::string &path);

// What a call might leave behind.
struct process_state {
    std::set<std::string> fds;       // "N -> target" of /proc/self/fd
    std::set<int> children;          // pids of live children
    std::set<std::string> tmp_files; // names in /tmp that hold this process id
    sigset_t mask;
    std::map<int, void (*)(int)> handlers;  // of SIGINT, SIGQUIT, SIGCHLD
    bool operator==(const process_state &o) const;
};
process_state snapshot();
std::string describe_difference(const process_state &before, const process_state &after);

// Whether name is that of a download's private directory: ".fetra-" and six letters or digits.
bool is_private_name(const std::string &name);

} // namespace testing_support
