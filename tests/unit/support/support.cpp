/*
 * Gives tests scoped control over process-wide state and ways to observe it. The scope classes
 * change a descriptor, environment variable or working directory in their constructor and put the
 * old value back in their destructor, so nested scopes must end in reverse order. Output capture
 * builds on the same redirection, with unlinked temporary files as targets. Other helpers start
 * programs, install the fake client and parse the record it writes. Snapshots of descriptors,
 * children, files and signals are taken before and after a call, then compared and described.
 */
#include "support.h"

#include "escapes.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <grp.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace fs = std::filesystem;

namespace testing_support {

namespace {
std::string slurp_fd(int fd) {
    std::string s;
    // Writers on duplicated descriptors share this file offset, so it stands at the end of what
    // they wrote; without the rewind the read would find nothing.
    lseek(fd, 0, SEEK_SET);
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
    return s;
}

int temp_fd() {
    char name[] = "/tmp/fetra-capture-XXXXXX";
    int fd = mkostemp(name, O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("mkostemp");
    // The file lives on without a name until its last descriptor closes, so nothing stays in /tmp
    // even if the process dies.
    unlink(name);
    return fd;
}

using escapes::unescape;
} // namespace

// Present in the sanitizer build: its reports must reach the real standard error, not a capture.
extern "C" void __sanitizer_set_report_fd(void *fd) __attribute__((weak));

std::string name_of(protocol p, way d) {
    // Indexed by the value of the enum, so the order must match protocol: sftp is 3, and with
    // way::put gives "sftp put".
    static const char *const names[] = {"tftp", "scp", "ftp", "sftp", "http", "https"};
    return std::string(names[static_cast<int>(p)]) + (d == way::get ? " get" : " put");
}

std::string joined(const std::vector<std::string> &words) {
    std::string line;
    for (const auto &w : words) line += (line.empty() ? "" : " ") + w;
    return line;
}

redirected_output::redirected_output(int out, int err) {
    // Text still buffered from before the scope would otherwise come out at the new target.
    std::fflush(stdout);
    std::fflush(stderr);
    saved_out_ = dup(1);
    saved_err_ = dup(2);
    if (out >= 0) dup2(out, 1);
    if (err >= 0) dup2(err, 2);
}

redirected_output::~redirected_output() {
    // Runs while 1 and 2 still point at the target, so text buffered during the scope lands there
    // and not on the restored output.
    std::fflush(stdout);
    std::fflush(stderr);
    dup2(saved_out_, 1);
    dup2(saved_err_, 2);
    close(saved_out_);
    close(saved_err_);
}

quiet_output::quiet_output(bool errors_too) : null_(open("/dev/null", O_WRONLY | O_CLOEXEC)) {
    to_null_.emplace(null_, errors_too ? null_ : -1);
}

quiet_output::~quiet_output() {
    // Restores the descriptors before null_ is closed; left to member destruction, this would
    // happen after the close.
    to_null_.reset();
    close(null_);
}

captured capture(const std::function<int()> &call) {
    int out = temp_fd(), err = temp_fd();
    captured c;
    {
        // The inner block ends the redirection before the files are read: its destructor flushes
        // what stdio still holds.
        redirected_output to(out, err);
        // A weak function that no linked runtime defines has a null address, so builds without the
        // sanitizer skip the call.
        if (__sanitizer_set_report_fd)
            __sanitizer_set_report_fd(reinterpret_cast<void *>(static_cast<intptr_t>(to.saved_err())));
        c.result = call();
        // Must come before the block ends, because the destructor of `to` closes the saved
        // descriptor the reports go to.
        if (__sanitizer_set_report_fd) __sanitizer_set_report_fd(reinterpret_cast<void *>(static_cast<intptr_t>(2)));
    }
    c.out = slurp_fd(out);
    c.err = slurp_fd(err);
    close(out);
    close(err);
    return c;
}

bool is_private_name(const std::string &name) {
    // The prefix has 7 characters and the rest 6, hence 13: ".fetra-a1B2c3" passes, ".fetra-a1B2c"
    // and ".fetra-a1B2c_" do not.
    return name.size() == 13 && name.rfind(".fetra-", 0) == 0 &&
           std::all_of(name.begin() + 7, name.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
}

temp_dir::temp_dir() {
    // FETRA_TEST_SCRATCH: a directory that whoever runs the program removes, for programs whose
    // processes may be killed before they clean up (libFuzzer's workers).
    const char *scratch = std::getenv("FETRA_TEST_SCRATCH");
    // An empty variable counts as unset. mkdtemp replaces the X's inside this string, so name
    // holds the real path afterwards.
    std::string name = std::string(scratch && *scratch ? scratch : "/tmp") + "/fetra-test-XXXXXX";
    if (!mkdtemp(name.data())) throw std::runtime_error("mkdtemp");
    path_ = name;
}

temp_dir::~temp_dir() {
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing out of the destructor.
    fs::remove_all(path_, ec);
}

void write_file(const std::string &path, const std::string &content, int mode) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    // The temporary stream has closed by now, so the content is written. chmod sets the exact
    // mode, whatever the umask or an existing file's mode.
    chmod(path.c_str(), static_cast<mode_t>(mode));
}

// A file that cannot be opened reads as an empty string, the same as an empty file; exists() tells
// the two apart.
std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool exists(const std::string &path) {
    struct stat st;
    // lstat does not follow links, so a dangling symbolic link counts as existing.
    return lstat(path.c_str(), &st) == 0;
}

scoped_env::scoped_env(const char *name, std::optional<std::string> value) : name_(name) {
    // Copied before the change, since setenv may invalidate the pointer from getenv. An unset
    // variable leaves old_ empty, and the destructor then unsets it again. A scope setting "2000"
    // inside one setting "100" thus goes back to "100".
    if (const char *old = std::getenv(name)) old_ = old;
    if (value) setenv(name, value->c_str(), 1);
    else unsetenv(name);
}

scoped_env::~scoped_env() {
    if (old_) setenv(name_.c_str(), old_->c_str(), 1);
    else unsetenv(name_.c_str());
}

std::string env_or(const char *name, const std::string &fallback) {
    const char *v = std::getenv(name);
    // A variable set to the empty string is returned as such; only an unset one gives the
    // fallback.
    return v ? v : fallback;
}

// The child sends a pair back through a pipe: whether it changed identity, and the result of call.
// The flag keeps a call that returned -1 apart from a child that never ran it. Changes that call
// makes to memory stay in the child.
std::optional<int> as_nobody_without_processes(const std::function<int()> &call) {
    struct passwd *nobody = getpwnam("nobody");
    if (!nobody) return std::nullopt;
    int ends[2];
    if (pipe(ends) != 0) throw std::runtime_error("pipe");
    std::fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        close(ends[0]);
        int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 1);
        struct rlimit none = {0, 0};
        int result = -1;
        // The order matters: setgroups and setgid need the privilege that setuid gives up.
        // Lowering the process limit is still allowed afterwards. The first failure stops the
        // chain and call is not run.
        bool became = setgroups(0, nullptr) == 0 && setgid(nobody->pw_gid) == 0 && setuid(nobody->pw_uid) == 0 &&
                      setrlimit(RLIMIT_NPROC, &none) == 0;
        if (became) result = call();
        struct {
            int became, result;
        } answer = {became ? 1 : 0, result};
        // _exit skips the exit handlers and stdio buffers inherited from the parent.
        _exit(write(ends[1], &answer, sizeof answer) == sizeof answer ? 0 : 1);
    }
    // With the parent's write end closed, a child that dies without answering makes read return 0
    // instead of blocking forever.
    close(ends[1]);
    struct {
        int became, result;
    } answer = {0, 0};
    ssize_t n = read(ends[0], &answer, sizeof answer);
    close(ends[0]);
    int status;
    waitpid(pid, &status, 0);
    if (n != static_cast<ssize_t>(sizeof answer) || !answer.became) return std::nullopt;
    return answer.result;
}

std::string build_path(const std::string &relative) { return std::string(FETRA_TEST_BUILD_DIR) + "/" + relative; }
std::string source_path(const std::string &relative) { return std::string(FETRA_TEST_SOURCE_DIR) + "/" + relative; }

std::string platform_dir() { return env_or("FETRA_PLATFORM_DIR", build_path("platform")); }
std::string platform_bin() { return env_or("FETRA_PLATFORM_BIN", build_path("platform/bin")); }

void link_platform_libraries(const std::string &dir, const std::map<std::string, std::string> &variants,
                             const std::set<std::string> &absent) {
    fs::create_directories(dir);
    for (const char *lib : kPlatformLibraries) {
        // Absence wins over a variant. A variants entry {"libifdir.so", "f"} links to
        // variants/no-f/libifdir.so under the platform directory. create_symlink throws if the
        // name is already taken, so dir must not hold these links yet.
        if (absent.count(lib)) continue;
        auto v = variants.find(lib);
        const std::string target = v == variants.end() ? platform_dir() + "/" + lib
                                                       : platform_dir() + "/variants/no-" + v->second + "/" + lib;
        fs::create_symlink(target, dir + "/" + lib);
    }
}

std::string random_bytes(std::size_t n) {
    std::string s(n, '\0');
    std::ifstream in("/dev/urandom", std::ios::binary);
    in.read(s.data(), static_cast<std::streamsize>(n));
    return s;
}

// words must hold at least the program's name. argv only borrows the strings, which is enough
// because they outlive the spawn call.
pid_t start_program(const std::vector<std::string> &words, const std::vector<int> &to_null) {
    std::vector<char *> argv;
    for (const auto &w : words) argv.push_back(const_cast<char *>(w.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Opened in the child only; the caller's descriptors stay as they are.
    for (int fd : to_null) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Returns the raw status, to be read with WIFEXITED and its like, or -1 if waitpid fails for a
// reason other than an interruption. Do not pass the -1 of a failed start: waitpid takes it to
// mean any child.
int wait_for(pid_t pid) {
    int status = -1;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

std::string fake_client() {
    const char *p = std::getenv("FAKE_CLIENT");
    return p ? p : build_path("tests/fake_client");
}

void install_fake(const std::string &dir, const std::string &name) {
    fs::create_directories(dir);
    std::error_code ec;
    // copy_file without options refuses to overwrite, so an earlier copy goes first; that there
    // may be none is no error.
    fs::remove(dir + "/" + name, ec);
    fs::copy_file(fake_client(), dir + "/" + name);
    chmod((dir + "/" + name).c_str(), 0755);
}

// Each "argc=" line opens a new run and later lines fill the latest one, so "argc=1", "argv[0]=x",
// "end" give one ended run with argv {"x"}. Lines before the first "argc=" and unknown ones are
// skipped.
std::vector<fake_run> read_record(const std::string &path) {
    std::vector<fake_run> runs;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("argc=", 0) == 0) {
            runs.emplace_back();
            continue;
        }
        if (runs.empty()) continue;
        fake_run &r = runs.back();
        if (line.rfind("argv[", 0) == 0) r.argv.push_back(unescape(line.substr(line.find("]=") + 2)));
        else if (line.rfind("env ", 0) == 0) {
            std::string kv = unescape(line.substr(4));
            // Splits at the first '=', so "A=b=c" stores "b=c" under "A".
            r.env[kv.substr(0, kv.find('='))] = kv.substr(kv.find('=') + 1);
        } else if (line.rfind("stdin-tty=", 0) == 0) r.stdin_tty = line.back() == '1';
        else if (line.rfind("stdin=", 0) == 0) r.stdin_text = unescape(line.substr(6));
        else if (line.rfind("answer=", 0) == 0) r.answers.push_back(unescape(line.substr(7)));
        else if (line == "end") r.ended = true;
    }
    return runs;
}

process_state snapshot() {
    process_state s;
    for (const auto &e : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        std::string target = fs::read_symlink(e.path(), ec).string();
        // The iterator's own descriptor is not the caller's.
        if (target.rfind("/proc/", 0) == 0 && target.find("/fd") != std::string::npos) continue;
        s.fds.insert(e.path().filename().string() + " -> " + target);
    }
    // Opened after the descriptors were listed, so it is not among them. The task named by the
    // process id is the main thread, so children started by other threads are not listed here.
    std::ifstream children("/proc/self/task/" + std::to_string(getpid()) + "/children");
    int pid;
    while (children >> pid) s.children.insert(pid);
    const std::string me = std::to_string(getpid());
    // This process's id as a whole number in the name: another process's "scp.128361.log" is not
    // ours, though it holds "12836".
    const auto holds_me = [&me](const std::string &name) {
        // Goes on after a rejected match, as a later one may stand alone: in "128361-12836" the
        // first is followed by a digit, the second ends the name.
        for (std::size_t at = name.find(me); at != std::string::npos; at = name.find(me, at + 1)) {
            const std::size_t end = at + me.size();
            if ((at == 0 || !std::isdigit(static_cast<unsigned char>(name[at - 1]))) &&
                (end == name.size() || !std::isdigit(static_cast<unsigned char>(name[end]))))
                return true;
        }
        return false;
    };
    for (const auto &e : fs::directory_iterator("/tmp")) {
        std::string name = e.path().filename().string();
        // Names beginning with "fetra-" are left out; temp_fd and temp_dir give theirs that
        // prefix.
        if (holds_me(name) && name.rfind("fetra-", 0) != 0) s.tmp_files.insert(name);
    }
    // With a null new set the call only reads the mask of the calling thread.
    sigprocmask(SIG_SETMASK, nullptr, &s.mask);
    for (int sig : {SIGINT, SIGQUIT, SIGCHLD}) {
        struct sigaction sa;
        sigaction(sig, nullptr, &sa);
        s.handlers[sig] = sa.sa_handler;
    }
    return s;
}

bool process_state::operator==(const process_state &o) const {
    // sigset_t has no comparison of its own, so the masks are compared signal by signal.
    for (int sig = 1; sig < NSIG; ++sig)
        if (sigismember(&mask, sig) != sigismember(&o.mask, sig)) return false;
    return fds == o.fds && children == o.children && tmp_files == o.tmp_files && handlers == o.handlers;
}

// Takes the earlier state first; swapped arguments would turn "new" into "closed" or "gone". Equal
// states give an empty string. A descriptor that now leads elsewhere gives two lines, since number
// and target form one entry.
std::string describe_difference(const process_state &a, const process_state &b) {
    std::string out;
    for (const auto &f : b.fds)
        if (!a.fds.count(f)) out += "new descriptor " + f + "\n";
    for (const auto &f : a.fds)
        if (!b.fds.count(f)) out += "closed descriptor " + f + "\n";
    for (int c : b.children)
        if (!a.children.count(c)) out += "new child " + std::to_string(c) + "\n";
    for (int c : a.children)
        if (!b.children.count(c)) out += "child gone " + std::to_string(c) + "\n";
    for (const auto &t : b.tmp_files)
        if (!a.tmp_files.count(t)) out += "new file /tmp/" + t + "\n";
    for (const auto &t : a.tmp_files)
        if (!b.tmp_files.count(t)) out += "file gone /tmp/" + t + "\n";
    if (a.handlers != b.handlers) out += "signal dispositions changed\n";
    for (int sig = 1; sig < NSIG; ++sig)
        if (sigismember(&a.mask, sig) != sigismember(&b.mask, sig)) out += "signal mask changed for " + std::to_string(sig) + "\n";
    return out;
}

// The old directory is read before the change. If dir cannot be entered, the constructor throws
// and the working directory stays as it was.
scoped_cwd::scoped_cwd(const std::string &dir) : old_(std::filesystem::current_path().string()) {
    std::filesystem::current_path(dir);
}

scoped_cwd::~scoped_cwd() {
    std::error_code ignored;
    // The old directory may have been removed meanwhile; the error is dropped because a destructor
    // must not throw.
    std::filesystem::current_path(old_, ignored);
}

} // namespace testing_support
