// Downloads that fail partway, against the real servers, on every protocol and path: the server
// stopped mid-copy, a full destination file system, Ctrl-C at the password dialogue and the
// client killed mid-copy each leave the old file byte for byte and nothing beside it. A good copy
// replaces the old file whole and keeps its mode; a directory as destination gets the remote
// file by its name.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fetra.h"
#include "support.h"
#include "support/lab.h"
#include "support/lab_test.h"
#include "support/scoped_change.h"
#include "support/tftpd.h"
#include "support/web_lab_test.h"
#include "support/webserver.h"

using namespace testing_support;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// ---- processes ----

pid_t parent_of(pid_t pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream rest(stat.substr(stat.rfind(')') + 1));
    char state = 0;
    pid_t parent = -1;
    rest >> state >> parent;
    return parent;
}

// pid and its live descendants.
std::vector<pid_t> family(pid_t root) {
    std::vector<pid_t> all{root};
    for (std::size_t i = 0; i < all.size() && i < 500; ++i) {
        std::error_code ec;
        for (auto it = fs::directory_iterator("/proc/" + std::to_string(all[i]) + "/task", ec);
             !ec && it != fs::directory_iterator(); it.increment(ec)) {
            std::istringstream kids(read_file(it->path().string() + "/children"));
            for (pid_t kid; kids >> kid;) all.push_back(kid);
        }
    }
    return all;
}

// Every process below a server's own (the one that names its configuration while its parent
// does not): its sessions, killed outright, the server left to serve the next case.
void kill_sessions(const std::string &config) {
    const std::vector<int> named = processes_mentioning(config);
    for (int pid : named) {
        if (std::find(named.begin(), named.end(), parent_of(pid)) != named.end()) continue;
        for (pid_t p : family(pid))
            if (p != pid) kill(p, SIGKILL);
    }
}

// The largest regular file other than inode `old` that a process of root's family holds open
// in dir: the download's new file as it grows, and who writes it.
struct new_file {
    pid_t writer = -1;
    off_t size = 0;
    std::string path;  // as the writer's descriptor names it
};
new_file being_written(pid_t root, const std::string &dir, ino_t old) {
    new_file found;
    for (pid_t pid : family(root)) {
        const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
        std::error_code ec;
        for (auto it = fs::directory_iterator(fds, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
            std::error_code lec;
            const std::string target = fs::read_symlink(it->path(), lec).string();
            struct stat st;
            if (lec || target.rfind(dir + "/", 0) != 0 || stat(it->path().c_str(), &st) != 0) continue;
            if (S_ISREG(st.st_mode) && st.st_ino != old && st.st_size >= found.size) found = {pid, st.st_size, target};
        }
    }
    return found;
}

// ---- the caller ----

// What a call in a child process ended with: its result, or the signal that ended the caller.
struct ended {
    std::optional<int> result;
    int signal = 0;
    std::string out;  // standard output and error together, as the user sees them
};

// A call run in a child process of its own, so that it can be watched, interrupted, or have its
// client killed while it runs, and the caller itself can be killed.
class call_in_child {
  public:
    call_in_child(const std::function<int()> &call, std::string log) : log_(std::move(log)) {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) return;
        std::fflush(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            alarm(120);  // never outlives its test for long
            const int fd = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(fd, 1);
            dup2(fd, 2);
            int result = 0;
            try {
                result = call();
            } catch (...) {
                _exit(99);
            }
            std::fflush(nullptr);
            _exit(write(ends[1], &result, sizeof result) == sizeof result ? 0 : 98);
        }
        close(ends[1]);
        result_fd_ = ends[0];
    }
    ~call_in_child() {
        if (running()) {
            for (pid_t p : family(pid_)) kill(p, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (result_fd_ >= 0) close(result_fd_);
    }
    call_in_child(const call_in_child &) = delete;
    call_in_child &operator=(const call_in_child &) = delete;

    pid_t pid() const { return pid_; }
    bool running() {
        if (pid_ <= 0 || reaped_) return false;
        if (waitpid(pid_, &status_, WNOHANG) == 0) return true;
        reaped_ = true;
        return false;
    }
    // Waits up to limit for the end; a call still running then is killed and fails the test.
    ended finish(std::chrono::seconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (running() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
        if (running()) {
            ADD_FAILURE() << "the call did not end within " << limit.count() << " s";
            for (pid_t p : family(pid_)) kill(p, SIGKILL);
            waitpid(pid_, &status_, 0);
            reaped_ = true;
        }
        ended e;
        e.out = read_file(log_);
        int result = 0;
        if (WIFEXITED(status_) && WEXITSTATUS(status_) == 0 && read(result_fd_, &result, sizeof result) == sizeof result)
            e.result = result;
        else if (WIFSIGNALED(status_))
            e.signal = WTERMSIG(status_);
        else
            ADD_FAILURE() << "the caller ended with status " << status_;
        return e;
    }

  private:
    std::string log_;
    pid_t pid_ = -1;
    int result_fd_ = -1, status_ = 0;
    bool reaped_ = false;
};

// ---- the lab's link and a small file system ----

constexpr std::size_t kSmallFsSize = 2 << 20;

// ---- the routes of a download ----

enum class server { tftp, ftp, ssh, web };

struct route {
    const char *name;
    protocol proto;
    server on;
    bool tools = true;      // the platform's tools installed
    bool use_netns = false;
    bool password = false;  // the shell holds the password: the client answers it in the dialogue
    bool inside = false;    // the caller sits in the lab's namespace
};

const route kTftpLibrary{.name = "tftp-library", .proto = protocol::tftp, .on = server::tftp, .tools = false, .inside = true};
const route kTftpTool{.name = "tftp-tool", .proto = protocol::tftp, .on = server::tftp};
const route kFtpTool{.name = "ftp-tool", .proto = protocol::ftp, .on = server::ftp};
const route kFtpStock{.name = "ftp-stock", .proto = protocol::ftp, .on = server::ftp, .use_netns = true};
const route kSftpBatch{.name = "sftp-batch", .proto = protocol::sftp, .on = server::ssh, .use_netns = true};
const route kSftpPassword{.name = "sftp-password", .proto = protocol::sftp, .on = server::ssh, .password = true};
const route kScpShell{.name = "scp-shell", .proto = protocol::scp, .on = server::ssh, .use_netns = true};
const route kScpPassword{.name = "scp-password", .proto = protocol::scp, .on = server::ssh, .password = true};
const route kHttp{.name = "http", .proto = protocol::http, .on = server::web};
const route kHttps{.name = "https", .proto = protocol::https, .on = server::web};

// A failed download's end as a row expects it: the call's result (none: the caller itself was
// killed), a piece of what it printed ("" where the path names no cause: the result does; "a|b"
// where the client words it either way), and the other results of a client that may end more
// than one way.
struct fault_row {
    route via;
    std::optional<int> result;
    const char *message;
    std::vector<int> or_results = {};
};

// Whether out holds one of the |-separated pieces of message.
bool shows(const std::string &out, const std::string &message) {
    for (std::size_t at = 0;;) {
        const std::size_t bar = message.find('|', at);
        if (out.find(message.substr(at, bar == std::string::npos ? std::string::npos : bar - at)) != std::string::npos)
            return true;
        if (bar == std::string::npos) return false;
        at = bar + 1;
    }
}

// A good download as a row expects it: a piece of what it printed.
struct good_row {
    route via;
    const char *message;
};

struct lab_tftpd : tftp_server::tftpd {
    using tftpd::tftpd;
    pid_t pid() const { return pid_; }
};

constexpr std::size_t kBig = 3 << 20;          // a few seconds over the slowed link
constexpr std::size_t kPartway = 256 << 10;    // arrived before the fault strikes

class Landing : public web_lab_test {
  protected:
    Landing() : web_lab_test(170) {}

    static inline std::unique_ptr<temp_dir> tftp_dir;
    static inline std::unique_ptr<lab_tftpd> tftp;

    static void SetUpTestSuite() {
        start_servers(true);
        if (!web) return;
        tftp_dir = std::make_unique<temp_dir>();
        // The namespace's loopback only: without --address, on port 69.
        tftp = std::make_unique<lab_tftpd>(tftp_dir->path(), "", 0,
                                           std::vector<std::string>{"ip", "netns", "exec", lab->get("NS")}, false);
    }
    static void TearDownTestSuite() {
        tftp.reset();
        tftp_dir.reset();
        web_lab_test::TearDownTestSuite();
    }

    void SetUp() override {
        web_lab_test::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(tftp && tftp_answers()) << "in.tftpd did not start in the lab";
        env->use_table(lab->get("FTP_TABLE"));
        stock_ftp.emplace("FETRA_TEST_STOCK_FTP", platform_bin() + "/ftp");
        trust_test_ca();
    }

    bool tftp_answers() {
        inside_netns in(lab->get("NS"));
        for (int i = 0; i < 50 && tftp->running(); ++i) {
            if (tftp_server::answers("127.0.0.1", 69, logs.file("probe"))) return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }

    // The remote file `name` on the server of route r.
    void serve(const route &r, const std::string &name, const std::string &data) {
        switch (r.on) {
        case server::tftp: write_file(tftp_dir->file(name), data); break;
        case server::ftp:
        case server::ssh: lab->put_remote(name, data); break;
        case server::web: web->put_file(name, data); break;
        }
    }

    copy_request request_for(const route &r, const std::string &name, const std::string &dest) {
        copy_request q = {};
        q.server = "127.0.0.1";
        q.local_path = kept.keep(dest);
        q.vrf = kept.keep(lab->get("VRF"));
        q.use_netns = r.use_netns;
        switch (r.on) {
        case server::tftp:
            q.port = 69;
            q.remote_path = kept.keep(name);
            break;
        case server::ftp: q.password = kept.keep(lab->password()); [[fallthrough]];
        case server::ssh:
            q.user = kept.keep(lab->get("USER"));
            q.remote_path = kept.keep(remote(name));
            break;
        // The HTTPS download puts the "/" after the host itself.
        case server::web: q.remote_path = kept.keep((r.proto == protocol::https ? "files/" : "/files/") + name); break;
        }
        return q;
    }

    // The download of `name` into dest by route r, started in a child process.
    std::unique_ptr<call_in_child> start(const route &r, const std::string &name, const std::string &dest) {
        const copy_request req = request_for(r, name, dest);
        std::optional<held_password> pw;
        if (r.password) pw.emplace(lab->password());
        use_platform_tools(r.tools);
        const std::string ns = lab->get("NS");
        return std::make_unique<call_in_child>(
            [&] {
                std::optional<inside_netns> in;
                if (r.inside) in.emplace(ns);
                return transfer(r.proto, way::get, req);
            },
            logs.file(std::string(r.name) + "-" + std::to_string(++calls) + ".log"));
    }

    ended finish(call_in_child &c) {
        ended e = c.finish(60s);
        outputs.push_back(e.out);
        return e;
    }

    // The server of route r stopped in the middle of a copy: the transfer's session killed, or
    // the web server, which serves every connection itself, killed whole (it is started again).
    void stop_server(const route &r) {
        switch (r.on) {
        case server::tftp:
            for (pid_t p : family(tftp->pid()))
                if (p != tftp->pid()) kill(p, SIGKILL);
            break;
        case server::ftp: kill_sessions(lab->get("DIR") + "/vsftpd.conf"); break;
        case server::ssh: kill_sessions(lab->get("DIR") + "/sshd_config"); break;
        case server::web:
            for (int pid : processes_mentioning(web->get("DIR") + "/lighttpd.conf")) kill(pid, SIGKILL);
            web_stopped = true;
            break;
        }
        // What the killed server had written is still in the kernel's buffers and would arrive
        // whole, with a proper end: its side of each connection is reset, as a crash leaves it.
        // FTP's data connection has a port of its own: under load the server had put the whole
        // file into the socket's buffers before it was stopped, and the copy came through.
        const char *filter = r.on == server::ftp   ? "( sport = :21 or sport >= :1024 )"
                             : r.on == server::ssh ? "sport = :22"
                             : r.on == server::web ? "( sport = :80 or sport = :443 )"
                                                   : nullptr;
        if (filter) run_quietly({"ip", "netns", "exec", lab->get("NS"), "ss", "-K", filter});
    }
    void start_web_again() {
        if (!web_stopped) return;
        web_stopped = false;
        ca.reset();
        web.reset();
        web = std::make_unique<web_server>(lab->get("NS"));
        ASSERT_TRUE(web->ok()) << web->error();
        trust_test_ca();
    }

    // A download of a big file over an old one in dir, `fault` done (when given) once part of the
    // new file has arrived, with the process writing it: the call ends as the row says, and the
    // old file is there byte for byte with nothing beside it.
    // With link, the download is asked for a link of that name to the old file, which stays.
    void fails_and_keeps_the_old_file(const fault_row &row, const std::string &dir, std::size_t size,
                                      const std::function<void(call_in_child &, pid_t writer)> &fault,
                                      const std::string &file = "image.bin", const std::string &link = "") {
        SCOPED_TRACE(row.via.name);
        const std::string name = std::string(row.via.name) + "-" + std::to_string(++calls) + ".bin";
        const std::string dest = dir + "/" + file, old = random_bytes(100000);
        fs::create_directories(dir);
        write_file(dest, old, 0640);
        if (!link.empty()) fs::create_symlink(file, dir + "/" + link);
        struct stat st;
        ASSERT_EQ(stat(dest.c_str(), &st), 0);
        serve(row.via, name, random_bytes(size));

        std::unique_ptr<call_in_child> c = start(row.via, name, link.empty() ? dest : dir + "/" + link);
        ASSERT_GT(c->pid(), 0);
        if (fault) {
            new_file seen;
            const auto end = std::chrono::steady_clock::now() + 30s;
            while (c->running() && std::chrono::steady_clock::now() < end) {
                seen = being_written(c->pid(), dir, st.st_ino);
                if (seen.size >= static_cast<off_t>(kPartway)) break;
                std::this_thread::sleep_for(5ms);
            }
            EXPECT_GE(seen.size, static_cast<off_t>(kPartway)) << "the copy ended, or never got going, before the fault";
            if (seen.size >= static_cast<off_t>(kPartway)) fault(*c, seen.writer);
        }
        const ended e = finish(*c);
        if (!row.result) {
            EXPECT_EQ(e.signal, SIGKILL) << e.out;
        } else if (e.result && std::find(row.or_results.begin(), row.or_results.end(), *e.result) != row.or_results.end()) {
            SUCCEED();
        } else {
            EXPECT_EQ(e.result, row.result) << e.out;
        }
        EXPECT_TRUE(shows(e.out, row.message)) << "no \"" << row.message << "\" in:\n" << e.out;
        EXPECT_EQ(e.out.find("successful"), std::string::npos) << e.out;
        EXPECT_TRUE(read_file(dest) == old) << "the old file changed";
        std::vector<std::string> names{file};
        if (!link.empty()) names.push_back(link);
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names_in(dir), names);
        if (!link.empty()) {
            EXPECT_TRUE(fs::is_symlink(dir + "/" + link)) << "the link was replaced";
        }
        EXPECT_TRUE(no_process_mentions(dir, 5s)) << "a client is still running";
    }

    // A good download of `name` into dest (an old file, or a directory): 0, what the row says
    // printed, the new bytes at `lands`, and nothing else in its directory.
    void succeeds(const good_row &row, const std::string &name, const std::string &dest, const std::string &lands) {
        const std::string data = random_bytes(300000);
        serve(row.via, name, data);
        std::unique_ptr<call_in_child> c = start(row.via, name, dest);
        ASSERT_GT(c->pid(), 0);
        const ended e = finish(*c);
        EXPECT_EQ(e.result, 0) << e.out;
        EXPECT_NE(e.out.find(row.message), std::string::npos) << e.out;
        EXPECT_TRUE(read_file(lands) == data) << "the new file differs";
        EXPECT_EQ(names_in(fs::path(lands).parent_path().string()),
                  std::vector<std::string>{fs::path(lands).filename().string()});
    }

    static std::vector<std::string> names_in(const std::string &dir) {
        std::vector<std::string> names;
        std::error_code ec;
        for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
            names.push_back(it->path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    temp_dir logs;
    std::optional<scoped_env> stock_ftp;
    // The TFTP client gives up on a silent server within about two seconds.
    scoped_env tftp_timeout{"QUEN_TFTP_TIMEOUT_MS", "1000"}, tftp_tries{"QUEN_TFTP_TRIES", "2"};
    bool web_stopped = false;
    int calls = 0;
};

constexpr int kFailed = COPY_ERR_FAILED;
constexpr const char *kSshBroken = "Connection closed|Broken pipe|Connection reset by peer|closed by remote host";

TEST_F(Landing, ServerStoppedMidCopy) {
    const fault_row rows[] = {
        {kTftpLibrary, kFailed, "\nTFTP get operation failed:"},
        {kTftpTool, 1 << 8, "quen-tftp: get failed: "},
        {kFtpTool, kFailed, " from 127.0.0.1 failed: "},
        {kFtpStock, kFailed, " from 127.0.0.1 failed: "},
        // As ssh or its client meets the broken connection first; the client exits 255, exits 1
        // on the "lost connection" of its ssh, or dies writing to its ssh, which has gone (the
        // dialogue's -1).
        {kSftpBatch, kFailed, kSshBroken},
        {kSftpPassword, 255, kSshBroken, {-1, 1}},
        {kScpShell, kFailed, kSshBroken},
        {kScpPassword, 255, kSshBroken, {-1, 1}},
        {kHttp, kFailed, "curl: (56) Recv failure: Connection reset by peer"},
        {kHttps, kFailed, "curl: (56) Recv failure: Connection reset by peer"},
    };
    slowed_link slow(lab->get("NS"), kSlowLink);
    ASSERT_TRUE(slow.ok());
    for (const fault_row &row : rows) {
        fails_and_keeps_the_old_file(row, local.file(std::string("stopped-") + row.via.name), kBig,
                                     [&](call_in_child &, pid_t) { stop_server(row.via); });
        start_web_again();
    }
}

TEST_F(Landing, FullFileSystem) {
    const fault_row rows[] = {
        {kTftpLibrary, kFailed, "\nTFTP get operation failed:Cannot write local file: No space left on device"},
        {kTftpTool, 1 << 8, "quen-tftp: get failed: Cannot write local file: No space left on device"},
        {kFtpTool, kFailed, " failed: No space left on device"},
        {kFtpStock, kFailed, " failed: No space left on device"},
        {kSftpBatch, kFailed, "No space left on device"},
        {kSftpPassword, 1, "No space left on device"},
        {kScpShell, kFailed, "No space left on device"},
        {kScpPassword, 1, "No space left on device"},
        {kHttp, kFailed, "curl: (23) Failure writing output to destination"},
        {kHttps, kFailed, "curl: (23) Failure writing output to destination"},
    };
    for (const fault_row &row : rows) {
        const std::string dir = local.file(std::string("full-") + row.via.name);
        small_fs small(dir, kSmallFsSize);
        ASSERT_TRUE(small.ok());
        fails_and_keeps_the_old_file(row, dir, 2 * kSmallFsSize, nullptr);
    }
}

TEST_F(Landing, CtrlCAtThePasswordDialogue) {
    const fault_row rows[] = {
        {kSftpPassword, -2, "\nError: aborted by user\n"},
        {kScpPassword, -2, "\nError: aborted by user\n"},
    };
    slowed_link slow(lab->get("NS"), kSlowLink);
    ASSERT_TRUE(slow.ok());
    // The interrupt key reaches the caller, not the client on its own terminal.
    for (const fault_row &row : rows)
        fails_and_keeps_the_old_file(row, local.file(std::string("interrupted-") + row.via.name), kBig,
                                     [](call_in_child &c, pid_t) { kill(c.pid(), SIGINT); });
}

TEST_F(Landing, ClientKilledMidCopy) {
    const fault_row rows[] = {
        // The client library writes in the caller's process: the caller itself is killed.
        {kTftpLibrary, std::nullopt, "Copying Started"},
        {kTftpTool, SIGKILL, ""},  // the tool's status as it stands: the signal's number
        {kFtpTool, kFailed, ""},
        {kFtpStock, kFailed, ""},
        {kSftpBatch, kFailed, ""},
        {kSftpPassword, -1, "\nError: scp was killed\n"},
        {kScpShell, kFailed, ""},
        {kScpPassword, -1, "\nError: scp was killed\n"},
        {kHttp, kFailed, ""},
        {kHttps, kFailed, ""},
    };
    slowed_link slow(lab->get("NS"), kSlowLink);
    ASSERT_TRUE(slow.ok());
    for (const fault_row &row : rows)
        fails_and_keeps_the_old_file(row, local.file(std::string("killed-") + row.via.name), kBig,
                                     [](call_in_child &, pid_t writer) { kill(writer, SIGKILL); });
}

const good_row kGoodRows[] = {
    {kTftpLibrary, "\nTFTP get operation was successful\n"},
    {kTftpTool, ""},
    {kFtpTool, ""},
    {kFtpStock, ""},
    {kSftpBatch, "sftp> get "},
    {kSftpPassword, "Fetching "},
    {kScpShell, ""},
    {kScpPassword, "100%"},
    {kHttp, ""},
    {kHttps, ""},
};

TEST_F(Landing, GoodCopyReplacesTheOldFileAndKeepsItsMode) {
    for (const good_row &row : kGoodRows) {
        SCOPED_TRACE(row.via.name);
        const std::string dir = local.file(std::string("good-") + row.via.name), dest = dir + "/image.bin";
        fs::create_directories(dir);
        write_file(dest, random_bytes(100000), 0640);
        succeeds(row, std::string(row.via.name) + "-good.bin", dest, dest);
        struct stat st;
        ASSERT_EQ(stat(dest.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
    }
}

TEST_F(Landing, DirectoryAsDestinationGetsTheRemoteName) {
    for (const good_row &row : kGoodRows) {
        SCOPED_TRACE(row.via.name);
        const std::string dir = local.file(std::string("into-") + row.via.name), name = std::string(row.via.name) + "-named.bin";
        fs::create_directories(dir);
        succeeds(row, name, dir, dir + "/" + name);
    }
}

// Every route that stages its file: the routes whose client runs in a private directory.
const route kStagedRoutes[] = {kTftpTool, kFtpTool, kFtpStock, kSftpBatch, kSftpPassword,
                               kScpShell, kScpPassword, kHttp, kHttps};

// What a process of the unprivileged user nobody gets, by opening path (a directory or a file).
int errno_of_nobody_opening(const std::string &path) {
    const pid_t pid = fork();
    if (pid == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(255);
        const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
        _exit(fd >= 0 ? 0 : errno);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// While the client writes, its file is in a directory of its own beside the destination, 0700
// and root's: no other user may open it, or anything in it. After the copy nothing of it stays.
TEST_F(Landing, TheClientWritesInAPrivateDirectory) {
    slowed_link slow(lab->get("NS"), kSlowLink);
    ASSERT_TRUE(slow.ok());
    // Every other user may reach the destination's directory: only the private one bars them.
    for (fs::path p = local.path(); p != "/tmp" && p != "/"; p = p.parent_path()) chmod(p.c_str(), 0755);
    for (const route &r : kStagedRoutes) {
        SCOPED_TRACE(r.name);
        const std::string dir = local.file(std::string("private-") + r.name), dest = dir + "/image.bin";
        fs::create_directories(dir);
        chmod(dir.c_str(), 0777);
        write_file(dest, "old", 0644);
        struct stat old_st;
        ASSERT_EQ(stat(dest.c_str(), &old_st), 0);
        const std::string name = std::string(r.name) + "-private.bin", data = random_bytes(kBig / 2);
        serve(r, name, data);
        std::unique_ptr<call_in_child> c = start(r, name, dest);
        ASSERT_GT(c->pid(), 0);
        new_file seen;
        for (const auto end = std::chrono::steady_clock::now() + 30s;
             c->running() && std::chrono::steady_clock::now() < end && seen.size < static_cast<off_t>(kPartway);
             std::this_thread::sleep_for(5ms))
            seen = being_written(c->pid(), dir, old_st.st_ino);
        ASSERT_GE(seen.size, static_cast<off_t>(kPartway)) << "the copy ended, or never got going";
        const fs::path private_dir = fs::path(seen.path).parent_path();
        EXPECT_EQ(private_dir.parent_path().string(), dir) << seen.path;
        EXPECT_TRUE(is_private_name(private_dir.filename().string())) << seen.path;
        struct stat st;
        ASSERT_EQ(lstat(private_dir.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode, S_IFDIR | 0700);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(errno_of_nobody_opening(private_dir.string()), EACCES);
        EXPECT_EQ(errno_of_nobody_opening(private_dir.string() + "/image.bin"), EACCES);
        const ended e = finish(*c);
        EXPECT_EQ(e.result, 0) << e.out;
        EXPECT_TRUE(read_file(dest) == data) << "the new file differs";
        EXPECT_EQ(names_in(dir), std::vector<std::string>{"image.bin"});
    }
}

// A user who may write the destination's directory (no sticky bit) puts links to a directory
// of their choosing in place of every other name in it, and moves the private directory away to
// put one there too, from before the call to its end: root's client writes nothing outside the
// destination.
TEST_F(Landing, AUserWhoMayWriteTheDirectoryRedirectsNothing) {
    slowed_link slow(lab->get("NS"), kSlowLink);
    ASSERT_TRUE(slow.ok());
    for (fs::path p = local.path(); p != "/tmp" && p != "/"; p = p.parent_path()) chmod(p.c_str(), 0755);
    std::vector<route> routes(std::begin(kStagedRoutes), std::end(kStagedRoutes));
    routes.push_back(kTftpLibrary);
    for (const route &r : routes) {
        SCOPED_TRACE(r.name);
        const std::string dir = local.file(std::string("shared-") + r.name), victim = local.file(std::string("victim-") + r.name);
        fs::create_directories(dir);
        fs::create_directories(victim);
        chmod(dir.c_str(), 0777);
        const std::string dest = dir + "/image.bin", name = std::string(r.name) + "-race.bin";
        write_file(dest, "old", 0600);
        serve(r, name, random_bytes(kBig / 3));
        const pid_t attacker = fork();
        if (attacker == 0) {
            if (setgid(65534) != 0 || setuid(65534) != 0) _exit(1);
            alarm(60);
            for (long round = 0; round < 1000000; ++round) {
                std::error_code ec;
                for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
                    // A link at the destination's own name is the destination's, which the
                    // download follows as the caller asked.
                    const std::string entry = it->path().filename().string();
                    if (entry.rfind(".x", 0) == 0 || entry == "image.bin") continue;
                    const std::string link = dir + "/.x" + std::to_string(round);
                    if (symlink(victim.c_str(), link.c_str()) != 0) continue;
                    // A link over a file; a directory moved away first, then the link put there.
                    if (rename(link.c_str(), it->path().c_str()) != 0 &&
                        rename(it->path().c_str(), (dir + "/.x-moved" + std::to_string(round)).c_str()) == 0)
                        rename(link.c_str(), it->path().c_str());
                    unlink(link.c_str());
                }
            }
            _exit(0);
        }
        ASSERT_GT(attacker, 0);
        std::unique_ptr<call_in_child> c = start(r, name, dest);
        ASSERT_GT(c->pid(), 0);
        const ended e = finish(*c);
        kill(attacker, SIGKILL);
        waitpid(attacker, nullptr, 0);
        EXPECT_TRUE(names_in(victim).empty()) << "written through a link: " << names_in(victim).front() << "\n" << e.out;
        // Whatever the result, no file of the server's reached anywhere but the destination's
        // directory (the attacker's names aside).
        for (const std::string &n : names_in(dir)) {
            struct stat st;
            if (n == "image.bin" || (lstat((dir + "/" + n).c_str(), &st) == 0 && st.st_uid == 65534)) continue;
            // What the attacker moved away of the private directory, emptied.
            if (n.rfind(".x-moved", 0) == 0 && fs::is_empty(dir + "/" + n)) continue;
            ADD_FAILURE() << "left in the directory: " << n;
        }
    }
}

// A name of 255 bytes still lands through the private directory: a killed client keeps the old
// file, a good copy replaces it.
TEST_F(Landing, ALongNameIsStagedToo) {
    // The platform tools' 382 characters cannot hold such a path here.
    const std::string file(255, 'n');
    const fault_row rows[] = {
        {kSftpPassword, -1, "\nError: scp was killed\n"}, {kSftpBatch, kFailed, ""}, {kScpShell, kFailed, ""},
        {kScpPassword, -1, "\nError: scp was killed\n"}, {kHttp, kFailed, ""}, {kHttps, kFailed, ""},
    };
    slowed_link slow(lab->get("NS"), kSlowLink);
    ASSERT_TRUE(slow.ok());
    for (const fault_row &row : rows)
        fails_and_keeps_the_old_file(row, local.file(std::string("long-") + row.via.name), kBig,
                                     [](call_in_child &, pid_t writer) { kill(writer, SIGKILL); }, file);
    for (const good_row &row : kGoodRows) {
        if (row.via.on == server::ftp || row.via.proto == protocol::tftp) continue;
        SCOPED_TRACE(row.via.name);
        const std::string dir = local.file(std::string("long-good-") + row.via.name);
        fs::create_directories(dir);
        write_file(dir + "/" + file, "old");
        succeeds(row, std::string(row.via.name) + "-long.bin", dir + "/" + file, dir + "/" + file);
    }
}

// current.bin -> image-1.bin: the link stays, image-1.bin is replaced whole, and kept whole when
// the copy fails. A replaced set-user-ID file loses the bit.
TEST_F(Landing, ALinkedDestinationReplacesItsTarget) {
    for (const good_row &row : kGoodRows) {
        SCOPED_TRACE(row.via.name);
        const std::string dir = local.file(std::string("linked-") + row.via.name);
        fs::create_directories(dir);
        write_file(dir + "/image-1.bin", "old", 04755);
        fs::create_symlink("image-1.bin", dir + "/current.bin");
        const std::string name = std::string(row.via.name) + "-linked.bin", data = random_bytes(200000);
        serve(row.via, name, data);
        std::unique_ptr<call_in_child> c = start(row.via, name, dir + "/current.bin");
        const ended e = finish(*c);
        EXPECT_EQ(e.result, 0) << e.out;
        EXPECT_TRUE(fs::is_symlink(dir + "/current.bin"));
        EXPECT_TRUE(read_file(dir + "/image-1.bin") == data);
        EXPECT_EQ(names_in(dir), (std::vector<std::string>{"current.bin", "image-1.bin"}));
        struct stat st;
        ASSERT_EQ(stat((dir + "/image-1.bin").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0755u) << "the set-user-ID bit was kept";
    }
    const fault_row rows[] = {
        {kTftpLibrary, std::nullopt, "Copying Started"}, {kFtpStock, kFailed, ""},
        {kSftpBatch, kFailed, ""}, {kScpPassword, -1, "\nError: scp was killed\n"}, {kHttps, kFailed, ""},
    };
    slowed_link slow(lab->get("NS"), kSlowLink);
    ASSERT_TRUE(slow.ok());
    for (const fault_row &row : rows)
        fails_and_keeps_the_old_file(row, local.file(std::string("linked-killed-") + row.via.name), kBig,
                                     [](call_in_child &, pid_t writer) { kill(writer, SIGKILL); }, "image-1.bin",
                                     "current.bin");
}

// A caller killed mid-copy leaves its private directory; the next download into that directory
// removes it, but never one that a copy in progress holds locked.
TEST_F(Landing, TheNextDownloadRemovesWhatAKilledCallerLeft) {
    slowed_link slow(lab->get("NS"), kSlowLink);
    ASSERT_TRUE(slow.ok());
    const std::string dir = local.file("leftovers"), dest = dir + "/image.bin";
    fs::create_directories(dir);
    write_file(dest, "old");
    struct stat old_st;
    ASSERT_EQ(stat(dest.c_str(), &old_st), 0);
    serve(kHttp, "leftover.bin", random_bytes(kBig));
    std::unique_ptr<call_in_child> c = start(kHttp, "leftover.bin", dest);
    new_file seen;
    for (const auto end = std::chrono::steady_clock::now() + 30s;
         c->running() && std::chrono::steady_clock::now() < end && seen.size < static_cast<off_t>(kPartway);
         std::this_thread::sleep_for(5ms))
        seen = being_written(c->pid(), dir, old_st.st_ino);
    ASSERT_GE(seen.size, static_cast<off_t>(kPartway));
    for (pid_t p : family(c->pid())) kill(p, SIGKILL);
    EXPECT_EQ(finish(*c).signal, SIGKILL);
    const std::string left = fs::path(seen.path).parent_path().filename().string();
    EXPECT_EQ(names_in(dir), (std::vector<std::string>{left, "image.bin"}));
    // A copy in progress elsewhere holds its own.
    const std::string held = dir + "/.fetra-Held42";
    fs::create_directory(held);
    const int lock = open(held.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_EQ(flock(lock, LOCK_EX), 0);
    const std::string data = random_bytes(1000);
    serve(kHttp, "after.bin", data);
    const ended after = finish(*start(kHttp, "after.bin", dest));
    EXPECT_EQ(after.result, 0) << after.out;
    EXPECT_TRUE(read_file(dest) == data);
    close(lock);
    EXPECT_FALSE(fs::exists(dir + "/" + left)) << "the killed caller's directory stayed";
    EXPECT_TRUE(fs::exists(held)) << "a locked directory was removed";
}

// The limits judge the command as the request composes it, the local path as given: a request
// whose command is exactly at a limit runs and lands, one character more is refused.
TEST_F(Landing, RequestsAtEachLimitRun) {
    const struct {
        route via;
        int limit;
    } rows[] = {{kTftpTool, 382}, {kFtpTool, 382}, {kScpShell, 511}, {kHttp, 511}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.via.name);
        const std::string remote = std::string(row.via.name) + "-limit.bin", refusal =
            "Error: Command exceeds " + std::to_string(row.limit) + " characters.";
        // Whether a destination of a file named n times 'n' in dir is refused; nothing is
        // served yet, so a request that runs fails at once.
        std::string dir = local.file(std::string("limit-") + row.via.name);
        fs::create_directories(dir);
        auto refused = [&](std::size_t n) {
            const ended e = finish(*start(row.via, remote, dir + "/" + std::string(n, 'n')));
            return e.out.find(refusal) != std::string::npos;
        };
        for (int deeper = 0; deeper < 8 && !refused(255); ++deeper) {
            dir += "/" + std::string(100, 'd');
            fs::create_directories(dir);
        }
        ASSERT_TRUE(refused(255));
        ASSERT_FALSE(refused(1));
        std::size_t fits = 1, over = 255;
        while (over - fits > 1) (refused((fits + over) / 2) ? over : fits) = (fits + over) / 2;
        const std::string dest = dir + "/" + std::string(fits, 'n'), data = random_bytes(100000);
        serve(row.via, remote, data);
        const ended e = finish(*start(row.via, remote, dest));
        EXPECT_EQ(e.result, 0) << e.out;
        EXPECT_TRUE(read_file(dest) == data) << "the copy at the limit differs";
        EXPECT_EQ(names_in(dir), std::vector<std::string>{std::string(fits, 'n')});
    }
    // The credential text "user:password@" at 255 runs (the server's open files take no login),
    // at 256 it is refused.
    const std::string data = random_bytes(10000), dest = local.file("limit-credentials.bin");
    serve(kHttp, "credentials.bin", data);
    for (std::size_t size : {255u, 256u}) {
        SCOPED_TRACE("credentials of " + std::to_string(size));
        copy_request q = request_for(kHttp, "credentials.bin", dest);
        q.user = "u";
        q.password = kept.keep(std::string(size - 3, 'p'));
        const captured r = copy(protocol::http, way::get, q);
        if (size == 255) {
            EXPECT_EQ(r.result, 0) << r.out;
            EXPECT_TRUE(read_file(dest) == data);
        } else {
            EXPECT_EQ(r.result, COPY_ERR_NO_SHELL);
            EXPECT_EQ(r.out, "Error: Command exceeds 255 characters.\n\n");
        }
    }
}

} // namespace
