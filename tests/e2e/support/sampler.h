// A watcher of the process list: a thread that reads /proc/*/cmdline and /proc/*/environ of
// every process, sweep after sweep, as fast as it can, and notes each sweep in which a process
// showed one of the secrets it looks for. What any local user could read while a copy ran.
// Header-only, so that tests and benchmarks can share it.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace testing_support {

// Where a secret showed, for how long, and in how many sweeps.
struct sighting {
    int pid = 0;
    bool in_environ = false;       // else in the argument vector
    bool in_sudo_command = false;  // inside the environment's SUDO_COMMAND=... entry
    bool server = false;           // a process of one of the servers (a descendant of one)
    std::string program;           // the vector's first word as it stood then
    std::string secret;            // the name the secret was given ("password", "base64", ...)
    double first_ms = 0, last_ms = 0;  // since the start of the watch
    int sweeps = 0;
    double span_ms() const { return last_ms - first_ms; }
};

struct watch_report {
    int sweeps = 0;
    double ms = 0;              // the watch's length
    int marker_sweeps = 0;      // sweeps in which some argument vector held the marker
    std::vector<sighting> sightings;
    double ms_per_sweep() const { return sweeps ? ms / sweeps : 0; }
};

// One pass over the process list, from the calling thread.
class process_list_reader {
  public:
    // secrets: (name, text) pairs; marker: a text that shows the watched client is there ("" for
    // none); servers: the pids of servers, whose processes are told apart (a server is given
    // what the client sends).
    process_list_reader(std::vector<std::pair<std::string, std::string>> secrets, std::string marker,
                        std::set<int> servers = {})
        : secrets_(std::move(secrets)), marker_(std::move(marker)), servers_(std::move(servers)), buffer_(1 << 20) {}

    // Whether pid is one of the servers or descends from one.
    bool of_server(int pid) const {
        for (int depth = 0; depth < 64 && pid > 1; ++depth) {
            if (servers_.count(pid)) return true;
            pid = parent_of(pid);
        }
        return false;
    }

    // Calls found(pid, in_environ, in_sudo_command, program, secret name) for every hit; true
    // when some argument vector held the marker.
    template <class Found> bool sweep(Found &&found) {
        bool marker_seen = false;
        DIR *proc = opendir("/proc");
        if (!proc) return false;
        while (dirent *e = readdir(proc)) {
            const char *name = e->d_name;
            if (name[0] < '1' || name[0] > '9' || std::strspn(name, "0123456789") != std::strlen(name)) continue;
            const int pid = std::atoi(name);
            std::string program;
            for (bool env : {false, true}) {
                const std::size_t n = read_entry(dirfd(proc), name, env ? "environ" : "cmdline");
                if (n == 0) continue;
                const char *text = buffer_.data();
                if (!env) {
                    program.assign(text, strnlen(text, n));
                    if (!marker_.empty() && memmem(text, n, marker_.data(), marker_.size())) marker_seen = true;
                }
                for (const auto &[secret_name, secret] : secrets_) {
                    const void *at = memmem(text, n, secret.data(), secret.size());
                    if (!at) continue;
                    bool sudo_command = false;
                    if (env) {
                        const char *entry = static_cast<const char *>(at);
                        while (entry > text && entry[-1] != '\0') --entry;
                        sudo_command = std::strncmp(entry, "SUDO_COMMAND=", 13) == 0;
                    }
                    found(pid, env, sudo_command, program, secret_name);
                }
            }
        }
        closedir(proc);
        return marker_seen;
    }

  private:
    static int parent_of(int pid) {
        char path[64];
        std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
        FILE *f = std::fopen(path, "re");
        if (!f) return 0;
        char line[1024] = {};
        const bool got = std::fgets(line, sizeof line, f) != nullptr;
        std::fclose(f);
        // "pid (name) state ppid ...": the name may hold blanks and parentheses.
        const char *close = got ? std::strrchr(line, ')') : nullptr;
        int ppid = 0;
        char state = 0;
        if (!close || std::sscanf(close + 1, " %c %d", &state, &ppid) != 2) return 0;
        return ppid;
    }

    // The entry's bytes in buffer_; 0 when it cannot be read (the process has gone, or is a
    // kernel thread).
    std::size_t read_entry(int proc_fd, const char *pid, const char *what) {
        char path[64];
        std::snprintf(path, sizeof path, "%s/%s", pid, what);
        const int fd = openat(proc_fd, path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) return 0;
        std::size_t n = 0;
        while (n < buffer_.size()) {
            const ssize_t got = read(fd, buffer_.data() + n, buffer_.size() - n);
            if (got <= 0) break;
            n += static_cast<std::size_t>(got);
        }
        close(fd);
        return n;
    }

    std::vector<std::pair<std::string, std::string>> secrets_;
    std::string marker_;
    std::set<int> servers_;
    std::vector<char> buffer_;
};

// The reader on a thread of its own from start() until stop().
class process_list_watch {
  public:
    process_list_watch(std::vector<std::pair<std::string, std::string>> secrets, std::string marker,
                       std::set<int> servers = {})
        : reader_(std::move(secrets), std::move(marker), std::move(servers)) {}
    ~process_list_watch() { stop(); }
    process_list_watch(const process_list_watch &) = delete;
    process_list_watch &operator=(const process_list_watch &) = delete;

    void start() {
        running_ = true;
        thread_ = std::thread([this] { run(); });
    }
    watch_report stop() {
        running_ = false;
        if (thread_.joinable()) thread_.join();
        return report_;
    }

  private:
    void run() {
        using clock = std::chrono::steady_clock;
        const auto start = clock::now();
        // One entry per process, place, program and secret: a process that execs another
        // program starts a new one.
        std::map<std::tuple<int, bool, bool, std::string, std::string>, sighting> seen;
        // Bounded: a watch that is never stopped ends after ten minutes or ten million sweeps.
        while (running_ && clock::now() - start < std::chrono::minutes(10) && report_.sweeps < 10000000) {
            const double now = std::chrono::duration<double, std::milli>(clock::now() - start).count();
            const bool marker = reader_.sweep([&](int pid, bool env, bool sudo_command, const std::string &program,
                                                  const std::string &secret) {
                sighting &s = seen[{pid, env, sudo_command, program, secret}];
                if (s.sweeps++ == 0) s = {pid, env, sudo_command, reader_.of_server(pid), program, secret, now, now, 1};
                s.last_ms = now;
            });
            ++report_.sweeps;
            if (marker) ++report_.marker_sweeps;
        }
        report_.ms = std::chrono::duration<double, std::milli>(clock::now() - start).count();
        for (auto &[key, s] : seen) report_.sightings.push_back(s);
    }

    process_list_reader reader_;
    std::atomic<bool> running_{false};
    std::thread thread_;
    watch_report report_;
};

} // namespace testing_support
