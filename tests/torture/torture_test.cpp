// Allocation-failure torture: every exported call, on each of its main routes, is run once
// as a baseline and then again with its 1st, 2nd, 3rd, ... allocation failing, until a run no
// longer reaches the failing one. Every run must end with a documented result, and never with
// 0 unless the client ran exactly as in the baseline; no run may crash, let an exception out,
// or leave a descriptor, child, temporary file, signal disposition or mask changed. A download
// lands whole or not at all: after a run the destination's directory holds what it held before,
// or, after a run that returned 0, what the baseline left there, and never a new hidden file or
// private directory.
//
// Allocations are counted by a malloc of this program's own, which forwards to the C library's
// and fails the chosen one; C++ containers, the C library's own allocations (stdio, dlopen,
// posix_spawn) and the platform stand-ins' all come through it.
#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <execinfo.h>
#include <dlfcn.h>
#include <link.h>
#include <fcntl.h>
#include <unistd.h>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <vector>

#include "fetra.h"
#include "proc/dialogue.h"
#include "client_platform.h"
#include "support.h"

extern "C" void *__libc_malloc(size_t);
extern "C" void *__libc_calloc(size_t, size_t);
extern "C" void *__libc_realloc(void *, size_t);

namespace torture {
// Only the calling thread's allocations count, and only while a call is under test.
thread_local bool armed = false;
long fail_at = 0;  // the allocation to fail, counted from 1
long seen = 0;

// The dynamic loader's own allocations are not failed: glibc's loader reports some of them as
// a missing file, or returns a handle whose symbols cannot then be found, which no caller can
// tell from a library that is not installed. Everything else, the libraries it loads included,
// is fair game.
uintptr_t loader_start = 0, loader_end = 0;
__attribute__((constructor)) void find_loader() {
    void *warm[2];
    backtrace(warm, 2);  // loads the unwinder now, not inside the first counted allocation
    dl_iterate_phdr(
        [](dl_phdr_info *info, size_t, void *) {
            if (!info->dlpi_name || !std::strstr(info->dlpi_name, "/ld-linux")) return 0;
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                const ElfW(Phdr) &ph = info->dlpi_phdr[i];
                if (ph.p_type != PT_LOAD) continue;
                uintptr_t lo = info->dlpi_addr + ph.p_vaddr, hi = lo + ph.p_memsz;
                if (!loader_start || lo < loader_start) loader_start = lo;
                if (hi > loader_end) loader_end = hi;
            }
            return 1;
        },
        nullptr);
}
bool from_loader(void *caller) {
    auto at = reinterpret_cast<uintptr_t>(caller);
    return at >= loader_start && at < loader_end;
}

// Nor are the platform stand-ins': they are the platform's, outside the library, and their
// interfaces have no way to say that they could not answer, so the library takes what they
// say as given. An allocation made anywhere below one of them is theirs.
thread_local bool walking = false;
bool from_platform() {
    if (walking) return true;  // the walk's own allocations
    walking = true;
    void *frames[48];
    int n = backtrace(frames, 48);
    bool theirs = false;
    for (int i = 0; i < n && !theirs; ++i) {
        Dl_info info;
        theirs = dladdr(frames[i], &info) && info.dli_fname && std::strstr(info.dli_fname, "/platform/lib");
    }
    walking = false;
    return theirs;
}

// TORTURE_BACKTRACE=N prints where the N-th allocation of every run is made, to find a finding.
bool fails_now(void *caller) {
    if (!armed || from_loader(caller) || from_platform()) return false;
    ++seen;
    static const long trace_at = [] {
        const char *v = std::getenv("TORTURE_BACKTRACE");
        return v ? std::atol(v) : 0L;
    }();
    if (seen == trace_at && seen == fail_at) {
        // Standard error is captured by then: the trace goes into a file of its own.
        int fd = open("/tmp/torture-backtrace.txt", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        void *frames[32];
        backtrace_symbols_fd(frames, backtrace(frames, 32), fd);
        close(fd);
    }
    return seen == fail_at;
}
} // namespace torture

extern "C" void *malloc(size_t n) {
    if (torture::fails_now(__builtin_return_address(0))) {
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_malloc(n);
}

extern "C" void *calloc(size_t n, size_t size) {
    if (torture::fails_now(__builtin_return_address(0))) {
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_calloc(n, size);
}

extern "C" void *realloc(void *p, size_t n) {
    if (torture::fails_now(__builtin_return_address(0))) {
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_realloc(p, n);
}

using namespace testing_support;

namespace {

// The allocations of fn alone, with the fail_at-th failing (0: none fails).
template <class Fn>
int armed_call(long fail_at, Fn &&fn) {
    torture::seen = 0;
    torture::fail_at = fail_at;
    torture::armed = true;
    int r = fn();
    torture::armed = false;
    return r;
}

// Results a call may give when something it needed could not be had.
bool documented_failure(int r) {
    return r == -1 || r == COPY_ERR_FAILED || r == COPY_ERR_NO_SHELL || r == COPY_ERR_FORK ||
           r == COPY_ERR_EXEC || r == COPY_ERR_NOT_RESOLVED;
}

constexpr const char *kPassword = "torture-pw";
constexpr long kMaxRuns = 20000;  // bounds a call whose allocations never settle

// One exported call on one of its routes. The platform of the scenario is in place before
// each run; call makes the exported call (only its allocations are armed) and cleans up.
struct scenario {
    const char *name;
    std::function<void()> prepare;  // the route's platform and clients, unarmed
    std::function<int(long fail_at)> call;
};

// The files that a download may write: name (in the directory, or "into/" and a name in its
// subdirectory) to mode and content.
using landing_files = std::map<std::string, std::string>;

std::string listed(const landing_files &files) {
    std::string text;
    for (const auto &[name, file] : files) text += "  " + name + ": " + file.substr(0, 40) + "\n";
    return text;
}

class Torture : public ::testing::Test, protected client_platform {
  protected:
    std::string local = dir.file("local.bin");
    // A directory destination: the remote path's last name inside it.
    std::string into = dir.file("into");

    void SetUp() override {
        for (const char *client : {"scp", "sudo", "sftp", "curl"}) install_fake(bin, client);
        // blue's SSH clients bind to eth3's address; green's interface is down, so they go unbound.
        write_file(table, "vrf default 1\nvrf red 7\nvrf blue 8\nvrf green 9\nsrcif blue 5 eth3\nsrcif green 5 eth5\n"
                          "if 3 eth3 vrf=blue up ipv4=192.0.2.3\nif 5 eth5 vrf=green down ipv4=192.0.2.5\n");
        reset_destinations();
        // The dialogue's handler stays installed after it: install it first, so that the
        // state compared after each run does not differ by it.
        struct sigaction sa = {};
        sa.sa_handler = fetra::scp_sigint_handler;
        sigaction(SIGINT, &sa, nullptr);
    }
    void TearDown() override { signal(SIGINT, SIG_DFL); }

    // A download's client makes its (empty) file in the private directory it runs in.
    void script(const std::string &s) { setenv("FAKE_SCRIPT", ("land local.bin\nland a.bin\n" + s).c_str(), 1); }

    // The old destination file and an empty directory destination, before every run.
    void reset_destinations() {
        write_file(local, "data");
        std::filesystem::remove_all(into);
        std::filesystem::create_directory(into);
    }

    // The regular files beside the destinations, the fake's record aside.
    landing_files destination_files() const {
        landing_files files;
        for (const auto &[where, prefix] :
             {std::pair{dir.path(), std::string()}, std::pair{into, std::string("into/")}}) {
            for (const auto &e : std::filesystem::directory_iterator(where)) {
                const std::string name = e.path().filename().string();
                struct stat st;
                if (name == "record" || lstat(e.path().c_str(), &st) != 0) continue;
                // A private directory left behind is a landing's leftover.
                if (S_ISDIR(st.st_mode) && name.rfind(".fetra-", 0) != 0) continue;
                files[prefix + name] =
                    std::to_string(st.st_mode) + " " + (S_ISDIR(st.st_mode) ? "" : read_file(e.path().string()));
            }
        }
        return files;
    }

    // The mode of a new file the library makes: 0666 less the umask.
    static std::string new_file_mode() {
        const mode_t mask = umask(0);
        umask(mask);
        return std::to_string(S_IFREG | (0666 & ~mask));
    }

    copy_request request(const char *vrf = "red") const {
        copy_request r = ssh_request(vrf);
        r.local_path = local.c_str();
        return r;
    }

    // What a run of the client looked like, for comparing a run that returned 0.
    std::string client_runs() const {
        std::string all;
        for (const fake_run &run : read_record(record)) {
            for (const std::string &a : run.argv) all += a + '\n';
            for (const auto &[k, v] : run.env) all += k + '=' + v + '\n';
            for (const std::string &a : run.answers) all += "answer " + a + '\n';
            all += run.ended ? "ended\n" : "cut short\n";
        }
        return all;
    }

    void torture(const scenario &s) {
        SCOPED_TRACE(s.name);
        s.prepare();
        reset_destinations();
        std::remove(record.c_str());
        const landing_files old_files = destination_files();
        captured base = capture([&] { return s.call(0); });
        const std::string base_runs = client_runs();
        const landing_files base_files = destination_files();
        const long allocations = torture::seen;
        // The fake makes the file it is given empty: a download that landed leaves an empty
        // destination, in the old one's mode or as a new file gets it.
        for (const auto &[name, file] : old_files)
            EXPECT_TRUE(base_files.count(name)) << "the baseline removed " << name;
        for (const auto &[name, file] : base_files) {
            const auto old = old_files.find(name);
            const std::string landed =
                old != old_files.end() ? old->second.substr(0, old->second.find(' ') + 1) : new_file_mode() + " ";
            const bool kept = old != old_files.end() && file == old->second;
            const bool may_land = old != old_files.end() || name == "into/a.bin";
            EXPECT_TRUE(kept || (base.result == 0 && may_land && file == landed))
                << "the baseline (" << base.result << ") left " << name << ": " << file;
        }

        long n = 1;
        for (; n <= kMaxRuns; ++n) {
            s.prepare();
            reset_destinations();
            std::remove(record.c_str());
            process_state before = snapshot();
            captured c = capture([&] { return s.call(n); });
            process_state after = snapshot();
            const landing_files files = destination_files();
            const bool reached = torture::seen >= n;
            SCOPED_TRACE("allocation " + std::to_string(n) + " of " + std::to_string(torture::seen));
            EXPECT_TRUE(before == after) << describe_difference(before, after);
            EXPECT_EQ(c.out.find(kPassword), std::string::npos) << "the password was shown";
            for (const auto &[name, file] : files)
                EXPECT_NE(name[name.rfind('/') + 1], '.') << "a new file was left behind: " << name;
            // Whole or not at all: the old destination, or after 0 the baseline's landed one.
            EXPECT_TRUE(files == (c.result == 0 ? base_files : old_files))
                << "the destination's directory after " << c.result
                << " holds what neither the old one nor the baseline did:\n"
                << listed(files) << c.out;
            if (c.result == 0) {
                EXPECT_EQ(base.result, 0) << "a failure reported as success";
                EXPECT_EQ(client_runs(), base_runs) << "0 although the client did not run as asked";
            } else if (c.result != base.result) {
                EXPECT_TRUE(documented_failure(c.result)) << "undocumented result " << c.result << "\n" << c.out;
            }
            if (::testing::Test::HasFailure()) break;
            if (!reached) break;
        }
        EXPECT_LE(n, kMaxRuns) << "the call never completed without reaching the failure";
        std::printf("[ torture  ] %s: %ld runs (baseline %d, %ld allocations)\n", s.name, n, base.result, allocations);
    }
};

TEST(TortureCounter, SeesTheAllocationsOfContainersAndOfTheCLibrary) {
    armed_call(0, [] {
        std::string s(100, 'x');
        std::free(strdup(s.c_str()));
        return 0;
    });
    EXPECT_GE(torture::seen, 2);
    EXPECT_LT(torture::loader_start, torture::loader_end) << "the loader was not found";
    EXPECT_THROW(armed_call(1, [] { return static_cast<int>(std::string(100, 'x').size()); }), std::bad_alloc);
}

TEST_F(Torture, Tftp) {
    copy_request req = request();
    req.server = "127.0.0.1";
    req.port = 9;  // nothing listens there: the library path's connection fails at once
    const scenario scenarios[] = {
        {"tool, success", [&] { install_tool("quen-tftp", true); script(""); },
         [&](long n) { return armed_call(n, [&] { return fetra_tftp_get(&req); }); }},
        {"tool, client fails", [&] { install_tool("quen-tftp", true); script("exit 1"); },
         [&](long n) { return armed_call(n, [&] { return fetra_tftp_put(&req); }); }},
        {"tool, get, client fails", [&] { install_tool("quen-tftp", true); script("exit 1"); },
         [&](long n) { return armed_call(n, [&] { return fetra_tftp_get(&req); }); }},
        {"tool, refused", [&] { install_tool("quen-tftp", true); script(""); },
         [&](long n) {
             copy_request bad = req;
             bad.remote_path = "a;b";
             return armed_call(n, [&] { return fetra_tftp_get(&bad); });
         }},
        {"library, no server", [&] { install_tool("quen-tftp", false); },
         [&](long n) { return armed_call(n, [&] { return fetra_tftp_put(&req); }); }},
    };
    for (const scenario &s : scenarios) torture(s);
}

TEST_F(Torture, Ftp) {
    install_fake(bin, "ftp");
    scoped_env stock("FETRA_TEST_STOCK_FTP", bin + "/ftp");
    copy_request req = request();
    req.password = kPassword;
    req.debug = true;
    copy_request netns = req, refused = req;
    netns.use_netns = true;
    refused.user = "a$b";
    const std::string long_password(400, 'p');
    copy_request over = req;
    over.password = long_password.c_str();
    copy_request into_dir = req;
    into_dir.local_path = into.c_str();
    copy_request directory = req, nothing = req;
    directory.remote_path = "/dir/";
    nothing.remote_path = "";
    const scenario scenarios[] = {
        {"tool, get of a directory, refused", [&] { install_tool("ftp", true); script(""); },
         [&](long n) { return armed_call(n, [&] { return fetra_ftp_get(&directory); }); }},
        {"stock, get of no path, refused", [&] { install_tool("ftp", false); script(""); },
         [&](long n) { return armed_call(n, [&] { return fetra_ftp_get(&nothing); }); }},
        {"tool, success", [&] { install_tool("ftp", true); script(""); },
         [&](long n) { return armed_call(n, [&] { return fetra_ftp_get(&req); }); }},
        {"tool, client fails", [&] { install_tool("ftp", true); script("exit 1"); },
         [&](long n) { return armed_call(n, [&] { return fetra_ftp_put(&req); }); }},
        {"tool, refused", [&] { install_tool("ftp", true); script(""); },
         [&](long n) { return armed_call(n, [&] { return fetra_ftp_get(&refused); }); }},
        {"tool, over the limit", [&] { install_tool("ftp", true); script(""); },
         [&](long n) { return armed_call(n, [&] { return fetra_ftp_put(&over); }); }},
        {"stock in the namespace, success", [&] { install_tool("ftp", true); script(""); },
         [&](long n) { return armed_call(n, [&] { return fetra_ftp_put(&netns); }); }},
        {"stock, client fails", [&] { install_tool("ftp", false); script("exit 1"); },
         [&](long n) { return armed_call(n, [&] { return fetra_ftp_get(&req); }); }},
        {"stock, get, success", [&] { install_tool("ftp", false); script(""); },
         [&](long n) { return armed_call(n, [&] { return fetra_ftp_get(&req); }); }},
        {"tool, get into a directory, success", [&] { install_tool("ftp", true); script(""); },
         [&](long n) { return armed_call(n, [&] { return fetra_ftp_get(&into_dir); }); }},
    };
    for (const scenario &s : scenarios) torture(s);
}

TEST_F(Torture, Scp) {
    struct route {
        const char *name;
        bool password, platform_client, compact, put;
        const char *vrf, *script;
        bool refused;
        const char *local = nullptr;  // null: the request's
        bool recursive = false;
    } routes[] = {
        {"put, password path, recursive, success", true, false, false, true, "red", "", false, nullptr, true},
        {"get, shell path, success", false, true, false, false, "blue", "", false},
        {"put, shell path, interface down, success", false, true, false, true, "green", "", false},
        {"put, shell path, client fails", false, false, false, true, "red", "exit 1", false},
        {"get, shell path, refused", false, true, false, false, "red", "", true},
        {"get, shell path, onto a device, success", false, true, false, false, "red", "", false, "/dev/null"},
        {"get, password path, success", true, true, false, false, "blue", "", false},
        {"put, password path, success", true, false, false, true, "red", "", false},
        {"put, password path, refused", true, false, false, true, "red", "", true},
        {"get, password path, client fails", true, false, false, false, "red", "exit 3", false},
        {"get, compaction, success", false, false, true, false, "blue", "", false},
        {"get, compaction, tool fails", false, false, true, false, "red", "exit 4", false},
    };
    compact_context ctx = {nullptr, "arg"};
    for (const route &r : routes) {
        copy_request req = request(r.vrf);
        req.compact = r.compact;
        req.recursive = r.recursive;
        if (r.refused) req.local_path = "/x|y";
        if (r.local) req.local_path = r.local;
        const std::string steps = (r.password ? kSshPrompt : std::string()) + r.script;
        scenario s{r.name,
                   [&] {
                       install_tool("quen_scp", r.platform_client);
                       install_tool("compactor", r.compact);
                       script(steps);
                   },
                   [&](long n) {
                       g_terminal_password = r.password ? kPassword : nullptr;
                       int rc = armed_call(n, [&] { return transfer(protocol::scp, r.put ? way::put : way::get, req, &ctx); });
                       g_terminal_password = nullptr;
                       return rc;
                   }};
        torture(s);
    }
}

// The upload's password path writes its batch file before most of its allocations: a failure
// after it must still leave no file behind.
TEST_F(Torture, Sftp) {
    struct route {
        const char *name;
        bool password, platform_client, put;
        const char *vrf, *script;
        const char *refused_local;  // null: the request as it is
    } routes[] = {
        {"put, batch path, success", false, true, true, "blue", "", nullptr},
        {"get, batch path, client fails", false, false, false, "red", "exit 1", nullptr},
        {"get, batch path, success", false, true, false, "blue", "", nullptr},
        {"get, batch path, interrupted", false, false, false, "red", "interrupt-caller", nullptr},
        {"put, batch path, line break", false, false, true, "red", "", "/a\nb"},
        {"put, password path, success", true, false, true, "blue", "", nullptr},
        {"put, password path, client fails", true, true, true, "red", "exit 2", nullptr},
        {"get, password path, success", true, true, false, "blue", "", nullptr},
        {"get, password path, interface down, success", true, false, false, "green", "", nullptr},
        {"get, password path, refused", true, false, false, "red", "", "-r"},
    };
    for (const route &r : routes) {
        copy_request req = request(r.vrf);
        req.debug = true;
        if (r.refused_local) req.local_path = r.refused_local;
        const std::string steps = (r.password ? kSshPrompt : std::string()) + r.script;
        scenario s{r.name,
                   [&] {
                       install_tool("quen_sftp", r.platform_client);
                       script(steps);
                   },
                   [&](long n) {
                       g_terminal_password = r.password ? kPassword : nullptr;
                       int rc = armed_call(n, [&] { return transfer(protocol::sftp, r.put ? way::put : way::get, req); });
                       g_terminal_password = nullptr;
                       return rc;
                   }};
        torture(s);
    }
}

TEST_F(Torture, Http) {
    // blue's session source interface for HTTP is eth3, up with an address.
    const std::string http_table = "vrf default 1\nvrf red 7\nvrf blue 8\nsrcif blue 4 eth3\n"
                                   "if 3 eth3 vrf=blue up ipv4=192.0.2.3\n";
    struct route {
        const char *name;
        bool put, platform_client, netns;
        const char *vrf, *password, *script;
        bool debug = false;
        const char *remote = nullptr;  // null: the request's
    } routes[] = {
        {"get, a path curl takes only encoded, interrupted", false, true, false, "red", "pw", "interrupt-caller", false,
         "/a b/c\xc3\xa9.bin"},
        {"get, platform curl from the source address, success", false, true, false, "blue", "pw", ""},
        {"put with debug, curl's errors relayed masked, 201", true, true, false, "red", "pw",
         "eprint > Authorization: Basic YWxpY2U6cHc=\\r\\n\nprint 201", true},
        {"get, stock curl in the namespace, client fails", false, false, true, "red", "pw", "exit 22"},
        {"get, a password with '$' read on curl's input", false, true, false, "red", "p$w", ""},
        {"put, platform curl by interface name, 201", true, true, false, "blue", "pw", "print 201"},
        {"put, stock curl, 404", true, false, false, "red", "pw", "print 404"},
        {"put, client fails", true, true, false, "red", "", "exit 22"},
    };
    for (const route &r : routes) {
        copy_request req = request(r.vrf);
        req.password = r.password;
        req.use_netns = r.netns;
        req.port = 8080;
        req.debug = r.debug;
        if (r.remote) req.remote_path = r.remote;
        scenario s{r.name,
                   [&] {
                       write_file(table, http_table);
                       install_tool("curl", r.platform_client);
                       script(r.script);
                   },
                   [&](long n) {
                       return armed_call(n, [&] { return transfer(protocol::http, r.put ? way::put : way::get, req, nullptr, r.password); });
                   }};
        torture(s);
    }
    // Refused before anything is made: by the check of the URL, and for no place to land.
    copy_request checked = request(), nowhere = request();
    checked.remote_path = "/img/a$b";
    nowhere.local_path = "";
    for (const auto &[name, req] : {std::pair{"get, refused by the check", &checked}, std::pair{"get, an empty local path", &nowhere}}) {
        const copy_request *q = req;
        torture({name,
                 [&] {
                     write_file(table, http_table);
                     install_tool("curl", true);
                     script("");
                 },
                 [&](long n) { return armed_call(n, [&] { return transfer(protocol::http, way::get, *q); }); }});
    }
}

TEST_F(Torture, Https) {
    struct route {
        const char *name;
        bool put, platform_client;
        const char *server, *password, *script;
    } routes[] = {
        {"get, platform curl, success", false, true, "192.0.2.5", "p@ss", ""},
        {"put, IPv6, stock curl, success", true, false, "2001:db8::5", "p@ss", "print 200"},
        {"put, platform curl, a redirect stored nothing", true, true, "192.0.2.5", "p@ss", "print 302"},
        {"get, a password with '(' read on curl's input", false, false, "192.0.2.5", "p(w)", ""},
        {"get, client fails", false, true, "192.0.2.5", "p@ss", "exit 22"},
        {"put, client fails", true, true, "192.0.2.5", nullptr, "exit 60"},
    };
    for (const route &r : routes) {
        copy_request req = request();
        req.server = r.server;
        req.password = r.password;
        scenario s{r.name,
                   [&] {
                       install_tool("curl", r.platform_client);
                       script(r.script);
                   },
                   [&](long n) { return armed_call(n, [&] { return transfer(protocol::https, r.put ? way::put : way::get, req); }); }};
        torture(s);
    }
}

TEST_F(Torture, TerminalRunners) {
    const std::string client = bin + "/scp";
    char *argv[] = {const_cast<char *>(client.c_str()), nullptr};
    const scenario scenarios[] = {
        {"invoke_with_term_and_feed_password, success", [&] { script("prompt Password: \nprint ok\\n"); },
         [&](long n) { return armed_call(n, [&] { return invoke_with_term_and_feed_password(argv, kPassword); }); }},
        {"invoke_with_term_and_feed_password, refused password", [&] { script("prompt Password: \nprompt Password: "); },
         [&](long n) { return armed_call(n, [&] { return invoke_with_term_and_feed_password(argv, kPassword); }); }},
        {"invoke_with_term and scp_send_password_and_wait", [&] { script("prompt Password: \nexit 2"); },
         [&](long n) {
             term_handle *h = nullptr;
             int rc = armed_call(n, [&] {
                 h = invoke_with_term(argv);
                 return h ? scp_send_password_and_wait(kPassword, h) : -1;
             });
             std::free(h);
             return rc;
         }},
        {"qarv_nuke_child", [] {},
         [&](long n) {
             pid_t pid = fork();
             if (pid == 0) _exit(0);
             siginfo_t info;
             waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
             return armed_call(n, [&] { return qarv_nuke_child(pid); });
         }},
    };
    for (const scenario &s : scenarios) torture(s);
}

} // namespace
