// Helpers shared by the tests: captured output, temporary directories, the fake client's
// record, and checks that nothing is left behind.
#pragma once

#include <csignal>
#include <functional>
#include <utility>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fetra.h"

namespace testing_support {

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

} // namespace testing_support
