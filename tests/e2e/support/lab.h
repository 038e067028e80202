// The end-to-end lab for one test program (scripts/lab): a real OpenSSH server in a network
// namespace of its own, named by the lab's platform table as a VRF, with a test user that
// logs in by password or by key; on request also a real FTP server (vsftpd) for that user in
// the same namespace; and what a program that copies against it sets. Header-only, so that
// tests and benchmarks can share it.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support.h"

namespace testing_support {

class ssh_lab {
  public:
    // Builds the lab; ok() tells whether that worked, error() why not. The lab takes itself
    // down when this process ends, should the destructor never run.
    ssh_lab() {
        if (geteuid() != 0) {
            error_ = "the lab needs root";
            return;
        }
        char name[] = "/tmp/fetra-lab-XXXXXX";
        if (!mkdtemp(name)) {
            error_ = "mkdtemp failed";
            return;
        }
        dir_ = name;
        std::string up = quoted(script());
        up += " up ";
        up += quoted(dir_);
        up += " --owner ";
        up += std::to_string(getpid());
        if (std::system(up.c_str()) != 0) {
            error_ = "scripts/lab up failed";
            return;
        }
        read_env();
        if (vars_.empty()) error_ = "the lab wrote no lab.env";
    }
    ~ssh_lab() {
        if (dir_.empty()) return;
        std::string down = quoted(script());
        down += " down ";
        down += quoted(dir_);
        if (std::system(down.c_str()) != 0) std::fprintf(stderr, "scripts/lab down failed for %s\n", dir_.c_str());
    }
    ssh_lab(const ssh_lab &) = delete;
    ssh_lab &operator=(const ssh_lab &) = delete;

    bool ok() const { return error_.empty(); }
    const std::string &error() const { return error_; }

    // Starts the lab's FTP server (vsftpd, in the namespace, for the same user); false with
    // error() saying why. Its settings are then in get("FTP_...").
    bool start_ftp() { return start("ftp"); }

    // Starts the lab's source interfaces and the server beyond them (scripts/lab srcif); false
    // with error() saying why. Their settings are then in get("SRCIF_..."), get("FAR_...").
    bool start_source_interfaces() { return start("srcif"); }

    // A value of lab.env without its LAB_ prefix: get("NS"), get("USER"), get("REMOTE"), ...
    std::string get(const std::string &key) const {
        auto it = vars_.find("LAB_" + key);
        if (it == vars_.end()) throw std::runtime_error("lab.env has no LAB_" + key);
        return it->second;
    }
    std::string password() const { return read_file(get("PASSWORD_FILE")); }

    // The password clients' known hosts start empty, so that the host question comes; the
    // key clients' (no prompts at all) know the server's true key.
    void forget_host() const { write_file(get("KNOWN_HOSTS"), "", 0600); }
    void know_host_for_keys() const {
        write_file(get("KEY_KNOWN_HOSTS"), read_file(get("TRUE_KNOWN_HOSTS")), 0600);
    }
    // Both kinds of client know the server's true key: no first-contact question at all.
    void know_host() const {
        write_file(get("KNOWN_HOSTS"), read_file(get("TRUE_KNOWN_HOSTS")), 0600);
        know_host_for_keys();
    }

    // A file of the server's, readable and writable by the test user.
    void put_remote(const std::string &relative, const std::string &content) const {
        const std::string path = get("REMOTE") + "/" + relative;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        write_file(path, content);
        give_to_user(get("REMOTE"));
    }
    void give_to_user(const std::string &path) const {
        const std::string chown = "chown -R '" + get("USER") + ":' '" + path + "'";
        if (std::system(chown.c_str()) != 0) throw std::runtime_error("chown failed");
    }

  private:
    static std::string script() { return source_path("scripts/lab"); }
    // Single quotes for the shell; the lab's paths hold none.
    static std::string quoted(const std::string &text) {
        std::string q(1, '\'');
        q += text;
        q += '\'';
        return q;
    }
    // Runs "scripts/lab STEP DIR" and takes in the settings it adds to lab.env.
    bool start(const char *step) {
        if (!ok()) return false;
        std::string command = quoted(script());
        command += ' ';
        command += step;
        command += ' ';
        command += quoted(dir_);
        if (std::system(command.c_str()) != 0) {
            error_ = std::string("scripts/lab ") + step + " failed";
            return false;
        }
        read_env();
        return true;
    }
    void read_env() {
        std::ifstream in(dir_ + "/lab.env");
        for (std::string line; std::getline(in, line);)
            if (auto eq = line.find('='); eq != std::string::npos) vars_[line.substr(0, eq)] = line.substr(eq + 1);
    }
    std::string dir_, error_;
    std::map<std::string, std::string> vars_;
};

// The calling thread inside a network namespace for the length of a scope.
class inside_netns {
  public:
    explicit inside_netns(const std::string &ns) {
        home_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        if (home_ < 0 || fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
            if (fd >= 0) close(fd);
            if (home_ >= 0) close(home_);
            throw std::runtime_error("cannot enter namespace " + ns);
        }
        close(fd);
    }
    ~inside_netns() {
        if (setns(home_, CLONE_NEWNET) != 0) std::abort();  // the rest of the run would be elsewhere
        close(home_);
    }
    inside_netns(const inside_netns &) = delete;
    inside_netns &operator=(const inside_netns &) = delete;

  private:
    int home_ = -1;
};

// This process in a mount namespace of its own for the length of a scope, in which a test puts
// files at fixed paths of the host (where a program started through sudo looks) without the
// rest of the host seeing them: an existing file is covered by a bind mount, a missing one is
// made in an overlay of its nearest existing directory. What they hold lives on a tmpfs that
// goes with the namespace, whatever ends the test. The process must have no other thread.
class private_files {
  public:
    private_files() {
        home_ = open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
        cwd_ = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        char name[] = "/tmp/fetra-files-XXXXXX";
        if (home_ < 0 || cwd_ < 0 || !mkdtemp(name)) {
            leave();
            throw std::runtime_error("private_files: cannot prepare");
        }
        store_ = name;
        if (unshare(CLONE_NEWNS) != 0) {
            leave();
            throw std::runtime_error("private_files: unshare failed");
        }
        entered_ = true;
        // Nothing mounted here reaches the host; the host's mounts still reach here.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0 ||
            mount("tmpfs", store_.c_str(), "tmpfs", 0, "mode=0700") != 0) {
            leave();
            throw std::runtime_error("private_files: cannot mount");
        }
    }
    ~private_files() { leave(); }
    private_files(const private_files &) = delete;
    private_files &operator=(const private_files &) = delete;

    // path holds content, for this process and its children only.
    void put(const std::string &path, const std::string &content, int mode = 0644) {
        namespace fs = std::filesystem;
        const std::string held = store_ + "/" + std::to_string(count_++);
        if (fs::is_regular_file(path)) {
            write_file(held, content, mode);
            if (mount(held.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0)
                throw std::runtime_error("private_files: cannot cover " + path);
            return;
        }
        fs::path dir = fs::path(path).parent_path();
        while (!fs::is_directory(dir)) dir = dir.parent_path();
        fs::create_directories(held + "/upper");
        fs::create_directories(held + "/work");
        const std::string options = "lowerdir=" + dir.string() + ",upperdir=" + held + "/upper,workdir=" + held + "/work";
        if (mount("overlay", dir.c_str(), "overlay", 0, options.c_str()) != 0)
            throw std::runtime_error("private_files: cannot overlay " + dir.string());
        fs::create_directories(fs::path(path).parent_path());
        write_file(path, content, mode);
    }

  private:
    void leave() {
        // Back in the host's namespace, this one has no process left and goes with its mounts.
        if (entered_ && setns(home_, CLONE_NEWNS) != 0) std::abort();  // the rest of the run would see them
        entered_ = false;
        if (cwd_ >= 0 && fchdir(cwd_) != 0) std::abort();
        if (cwd_ >= 0) close(cwd_);
        if (home_ >= 0) close(home_);
        cwd_ = home_ = -1;
        if (!store_.empty()) rmdir(store_.c_str());
        store_.clear();
    }
    int home_ = -1, cwd_ = -1;
    bool entered_ = false;
    std::string store_;
    int count_ = 0;
};

// A TCP socket listening on address:port (IPv4) inside namespace ns, for servers of a test's
// own; -1 when it cannot be made. The socket stays in that namespace whoever uses it.
inline int listen_inside(const std::string &ns, const std::string &address, int port) {
    inside_netns in(ns);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1 || bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 ||
        listen(fd, 64) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Pids of the processes whose command line holds text, or whose working directory is below it.
inline std::vector<int> processes_mentioning(const std::string &text) {
    std::vector<int> pids;
    for (const auto &e : std::filesystem::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string cmdline = read_file(e.path().string() + "/cmdline");
        for (char &c : cmdline)
            if (c == '\0') c = ' ';
        // A client given "./NAME" names its directory by its working directory instead.
        std::error_code ec;
        const std::string cwd = text[0] == '/' ? std::filesystem::read_symlink(e.path() / "cwd", ec).string() : "";
        if (cmdline.find(text) != std::string::npos || (!ec && !cwd.empty() && cwd.rfind(text + "/", 0) == 0))
            pids.push_back(std::stoi(name));
    }
    return pids;
}

// Waits up to timeout for no process to mention text (or to work below it, for a path); true
// when none does.
inline bool no_process_mentions(const std::string &text, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!processes_mentioning(text).empty()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// Texts that requests point into, kept as long as their holder.
class kept_texts {
  public:
    const char *keep(std::string text) { return texts_.emplace_back(std::move(text)).c_str(); }

  private:
    std::deque<std::string> texts_;
};

// The lab's user copying the server's file `remote` (below the lab's REMOTE) to or from the
// local file `local`, in the lab's VRF; the texts kept in kept.
inline copy_request lab_request(const ssh_lab &lab, kept_texts &kept, const std::string &remote,
                                const std::string &local) {
    copy_request r = {};
    r.user = kept.keep(lab.get("USER"));
    r.server = "127.0.0.1";
    r.remote_path = kept.keep(lab.get("REMOTE") + "/" + remote);
    r.local_path = kept.keep(local);
    r.vrf = kept.keep(lab.get("VRF"));
    return r;
}

// What a program that copies against the lab sets for as long as it lives: a platform table,
// the stand-in libraries, the platform's tools or none, and PATH.
class lab_environment {
  public:
    explicit lab_environment(const std::string &table_file, const std::string &first_on_path = "") {
        use_table(table_file);
        libdir.emplace("FETRA_TEST_PLATFORM_LIBDIR", platform_dir());
        use_path(first_on_path);
        use_platform_tools(true);
        context.emplace("QUEN_CONTEXT", std::nullopt);
    }
    lab_environment(const lab_environment &) = delete;
    lab_environment &operator=(const lab_environment &) = delete;

    void use_table(const std::string &table_file) {
        table.reset();
        table.emplace("FETRA_PLATFORM_TABLE", table_file);
    }
    // first (one or more directories, or none) before the system's on PATH.
    void use_path(const std::string &first) {
        path.reset();
        path.emplace("PATH", (first.empty() ? "" : first + ":") + "/usr/bin:/bin:/usr/sbin:/sbin");
    }
    // The platform's tools, or a platform without them: the stock clients.
    void use_platform_tools(bool present) {
        tools.reset();
        tools.emplace("FETRA_TEST_TOOLS_DIR", present ? platform_bin() : no_tools.path());
    }

  private:
    temp_dir no_tools;
    std::optional<scoped_env> table, libdir, path, tools, context;
};

} // namespace testing_support
