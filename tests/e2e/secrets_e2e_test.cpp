// Where a password can be seen, against the real servers: while each copy that carries one runs
// over a slowed link, a watcher reads every process's argument vector and environment as fast
// as it can, and none may show the password, its percent-encoding or the base64 of
// user:password, but for the FTP clients' own last argument as the README names it. Also: a
// server named like an FTP host is spoken to in HTTP, a path that curl would glob is uploaded
// once, and the routing context of one copy does not reach the next.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/encode.h"
#include "fetra.h"
#include "support.h"
#include "support/lab.h"
#include "support/lab_test.h"
#include "support/sampler.h"
#include "support/scoped_change.h"
#include "support/web_lab_test.h"
#include "support/webserver.h"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

// Big enough to last over a second on the slowed link, and to be caught in the act.
constexpr std::size_t kCopySize = 5 << 19;  // 2.5 MiB
// The link in the lab's namespace while the secrets are watched: 2.5 MiB take about 1.2 s.
const std::vector<std::string> kSlowLink = {"tbf", "rate", "16mbit", "burst", "256kb", "latency", "400ms"};
// The longest that the FTP client may show the password: from its start until it has wiped
// its last argument.
constexpr double kMomentMs = 10;
// ip netns exec holds sudo's command until it has entered the namespace and starts the client
// (about 12 ms for the whole of sudo ip netns exec true): it must hand over, never stay.
constexpr double kHandOverMs = 100;

// What a copy is allowed to show, as the README says.
enum class allowance {
    none,
    client_moment,  // the FTP client's own vector, until it has wiped the password
    sudo_for_copy,  // with use_netns: sudo's vector and the client's SUDO_COMMAND, for the copy
};

std::string base_name(const std::string &path) { return fs::path(path).filename().string(); }

std::string describe(const sighting &s) {
    char text[512];
    std::snprintf(text, sizeof text, "%s%s of pid %d (%s)%s: %s seen %.2f ms over %d sweeps", s.server ? "server's " : "",
                  s.in_environ ? "environment" : "argument vector", s.pid, s.program.c_str(), s.in_sudo_command ? " in SUDO_COMMAND" : "",
                  s.secret.c_str(), s.span_ms(), s.sweeps);
    return text;
}

// Whether what was seen on the client's side is within what the README allows for the copy.
bool allowed(allowance a, const sighting &s) {
    if (a == allowance::none || s.secret != "password") return false;
    const std::string program = base_name(s.program);
    const bool moment = !s.in_environ && s.span_ms() <= kMomentMs;
    if (a == allowance::client_moment) return moment && program == "ftp";
    if (!s.in_environ && program == "sudo") return true;
    if (s.in_environ) return s.in_sudo_command;
    return program == "ip" ? s.span_ms() <= kHandOverMs : moment && program == "ftp";
}

class SecretsLab : public web_lab_test {
  protected:
    SecretsLab() : web_lab_test(300) {}

    static void SetUpTestSuite() { start_servers(true); }

    std::optional<scoped_env> stock;
    std::string ns, user, password, web_user, web_password;

    void SetUp() override {
        web_lab_test::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        env->use_table(lab->get("FTP_TABLE"));
        stock.emplace("FETRA_TEST_STOCK_FTP", platform_bin() + "/ftp");
        trust_test_ca();
        ns = lab->get("NS");
        user = lab->get("USER");
        password = lab->password();
        web_user = web->get("USER");
        web_password = web->password();
    }

    void TearDown() override {
        web_lab_test::TearDown();
        if (!lab || !lab->ok() || !web || !web->ok()) return;
        for (const auto &[name, text] : secrets())
            for (const std::string &out : outputs) EXPECT_EQ(out.find(text), std::string::npos) << "an output holds the " << name;
        EXPECT_EQ(read_file(lab->get("FTP_LOG")).find(password), std::string::npos) << "the FTP server's log holds the password";
        const std::string logs = web->logs();
        EXPECT_EQ(logs.find(web_password), std::string::npos) << "the web server's logs hold the password";
        EXPECT_EQ(logs.find(fetra::percent_encode(web_password)), std::string::npos) << "the web server's logs hold it encoded";
    }

    // The servers' processes: they are given the credentials, and the web server's upload
    // script gets the Authorization header in its environment.
    std::set<int> servers() const {
        std::set<int> pids;
        for (const std::string &config : {web->get("DIR") + "/lighttpd.conf", lab->get("DIR") + "/sshd_config", lab->get("DIR") + "/vsftpd.conf"})
            for (int pid : processes_mentioning(config)) pids.insert(pid);
        return pids;
    }

    // Every form in which a password of the lab's or the web server's could be read. The
    // lab's, of letters and digits only, is its own percent-encoding.
    std::vector<std::pair<std::string, std::string>> secrets() const {
        return {
            {"password", password},
            {"base64 of user:password", fetra::base64_encode(user + ":" + password)},
            {"web password", web_password},
            {"encoded web password", fetra::percent_encode(web_password)},
            {"base64 of the web user:password", fetra::base64_encode(web_user + ":" + web_password)},
        };
    }
};

// How the client of a row is reached.
struct way_in {
    bool tools;      // the platform's tools are there
    bool inside;     // the caller sits in the lab's namespace
    bool use_netns;  // the request asks for sudo ip netns exec
};
constexpr way_in kPlatform{true, false, false}, kStockInside{false, true, false}, kToolsNetns{true, false, true},
    kStockNetns{false, false, true};

struct secret_row {
    const char *name;
    protocol p;
    way d;
    way_in how;
    allowance allows;
};

// One line of the closing table.
struct row_result {
    std::string name;
    int result = 0;
    double seconds = 0;
    watch_report watch;
};

TEST_F(SecretsLab, NoProcessShowsAPasswordWhileACopyRuns) {
    ASSERT_GE(password.size(), 20u);
    ASSERT_GE(web_password.size(), 20u);
    const secret_row rows[] = {
        {"scp get, platform", protocol::scp, way::get, kPlatform, allowance::none},
        {"scp put, platform", protocol::scp, way::put, kPlatform, allowance::none},
        {"scp get, stock inside", protocol::scp, way::get, kStockInside, allowance::none},
        {"scp put, stock inside", protocol::scp, way::put, kStockInside, allowance::none},
        {"sftp get, platform", protocol::sftp, way::get, kPlatform, allowance::none},
        {"sftp put, platform", protocol::sftp, way::put, kPlatform, allowance::none},
        {"sftp get, stock inside", protocol::sftp, way::get, kStockInside, allowance::none},
        {"sftp put, stock, sudo -n", protocol::sftp, way::put, kStockInside, allowance::none},
        {"ftp get, tool", protocol::ftp, way::get, kPlatform, allowance::client_moment},
        {"ftp put, tool", protocol::ftp, way::put, kPlatform, allowance::client_moment},
        {"ftp get, tool there, use_netns", protocol::ftp, way::get, kToolsNetns, allowance::sudo_for_copy},
        {"ftp put, tool there, use_netns", protocol::ftp, way::put, kToolsNetns, allowance::sudo_for_copy},
        {"ftp get, stock inside", protocol::ftp, way::get, kStockInside, allowance::client_moment},
        {"ftp put, stock inside", protocol::ftp, way::put, kStockInside, allowance::client_moment},
        {"ftp get, stock, use_netns", protocol::ftp, way::get, kStockNetns, allowance::sudo_for_copy},
        {"ftp put, stock, use_netns", protocol::ftp, way::put, kStockNetns, allowance::sudo_for_copy},
        {"http get, platform curl", protocol::http, way::get, kPlatform, allowance::none},
        {"http put, platform curl", protocol::http, way::put, kPlatform, allowance::none},
        {"http get, use_netns", protocol::http, way::get, kToolsNetns, allowance::none},
        {"http put, use_netns", protocol::http, way::put, kToolsNetns, allowance::none},
        {"https get, platform curl", protocol::https, way::get, kPlatform, allowance::none},
        {"https put, platform curl", protocol::https, way::put, kPlatform, allowance::none},
        {"https get, use_netns", protocol::https, way::get, kToolsNetns, allowance::none},
        {"https put, use_netns", protocol::https, way::put, kToolsNetns, allowance::none},
    };
    slowed_link slow(ns, kSlowLink);
    ASSERT_TRUE(slow.ok()) << "tc could not slow the lab's link";
    const std::set<int> server_pids = servers();
    ASSERT_GE(server_pids.size(), 3u);
    process_list_reader once(secrets(), "");
    std::vector<row_result> table;

    int n = 0;
    for (const secret_row &row : rows) {
        SCOPED_TRACE(row.name);
        const std::string name = "secret" + std::to_string(n++) + ".bin", data = random_bytes(kCopySize);
        const bool web_row = row.p == protocol::http || row.p == protocol::https;
        const bool ssh_row = row.p == protocol::scp || row.p == protocol::sftp;
        const bool get = row.d == way::get;

        copy_request req = request(name, name);
        std::string remote_path = req.remote_path;
        if (web_row) {
            // The web server's files and its upload script, with its own user.
            const std::string path = get ? "private/" + name : "upload.cgi/201/" + name;
            remote_path = row.p == protocol::http ? "/" + path : path;
            req.remote_path = kept.keep(remote_path);
            req.user = web_user.c_str();
            req.password = web_password.c_str();
            if (get) web->put_file(name, data);
        } else {
            if (row.p == protocol::ftp) req.password = password.c_str();
            if (get) lab->put_remote(name, data);
        }
        if (!get) write_file(req.local_path, data);
        req.use_netns = row.how.use_netns;
        use_platform_tools(row.how.tools);
        // The stock sftp upload starts sudo -n: the lab's keeps the lab's sftp on PATH.
        use_path(row.p == protocol::sftp && !row.how.tools ? lab->get("SUDO_BIN") + ":" + lab->get("BIN") : lab->get("BIN"));
        std::optional<held_password> held;
        if (ssh_row) held.emplace(password);

        // No process shows a secret before the copy: the passwords are the copy's own.
        std::vector<std::string> before;
        once.sweep([&](int pid, bool, bool, const std::string &program, const std::string &secret) {
            before.push_back(secret + " in " + program + " " + std::to_string(pid));
        });
        ASSERT_TRUE(before.empty()) << before.front();

        // The client shows itself: ssh names the user, the others the file.
        process_list_watch watch(secrets(), ssh_row ? user + "@" : name, server_pids);
        row_result line;
        line.name = row.name;
        {
            std::optional<inside_netns> in;
            if (row.how.inside) in.emplace(ns);
            const auto start = std::chrono::steady_clock::now();
            watch.start();
            captured c = watched([&] { return transfer(row.p, row.d, req, nullptr, web_password.c_str()); });
            line.watch = watch.stop();
            line.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            line.result = c.result;
            EXPECT_EQ(c.result, 0) << c.out << c.err;
        }
        table.push_back(line);

        const std::string arrived = get ? read_file(req.local_path) : web_row ? multipart_file(web->stored(name)) : read_file(remote(name));
        EXPECT_TRUE(arrived == data) << "the copy differs";
        EXPECT_GE(line.seconds, 1.0) << "the copy was too quick to be watched";
        EXPECT_GT(line.watch.marker_sweeps, 0) << "the watch never saw the client";
        for (const sighting &s : line.watch.sightings) {
            if (s.server) continue;
            EXPECT_TRUE(allowed(row.allows, s)) << describe(s);
        }

        // What sudo holds lasts the copy, not longer.
        std::vector<std::string> after;
        once.sweep([&](int pid, bool, bool, const std::string &program, const std::string &secret) {
            after.push_back(secret + " in " + program + " " + std::to_string(pid));
        });
        EXPECT_TRUE(after.empty()) << after.front() << " after the copy";
    }

    std::printf("\n%-34s %6s %7s %7s %8s %8s  %s\n", "copy", "result", "seconds", "sweeps", "ms/sweep", "client", "seen");
    for (const row_result &r : table) {
        std::string seen;
        for (const sighting &s : r.watch.sightings) seen += (seen.empty() ? "" : "; ") + describe(s);
        std::printf("%-34s %6d %7.2f %7d %8.3f %8d  %s\n", r.name.c_str(), r.result, r.seconds, r.watch.sweeps, r.watch.ms_per_sweep(),
                    r.watch.marker_sweeps, seen.empty() ? "nothing" : seen.c_str());
    }
}

// Without its scheme curl guesses the protocol from the host name: "ftp.test" would get an FTP
// login with the password in clear. And without -g it expands {a,b,c} and [1-4] in a URL into
// one upload per combination.
TEST_F(SecretsLab, AServerNamedLikeAnFtpHostGetsHttpAndAGlobbingPathOneUpload) {
    // The name is known only to the namespace's own hosts file, which ip netns exec puts over
    // /etc/hosts: the clients under sudo ip netns exec find it, and no name goes to DNS.
    const std::string hosts = "/etc/netns/" + ns + "/hosts";
    ASSERT_FALSE(exists(hosts));
    struct removed_at_end {
        std::string path;
        ~removed_at_end() { fs::remove(path); }
    } cleanup{hosts};
    write_file(hosts, "127.0.0.1 localhost\n::1 localhost\n127.0.0.1 ftp.test\n");
    const std::size_t ftp_log = read_file(lab->get("FTP_LOG")).size();
    const std::string glob = "/upload.cgi/201/glob.bin?set={a,b,c}[1-4]";
    const std::string data = random_bytes(100000);
    write_file(local.file("glob.up"), data);
    web->put_file("named.bin", data);

    struct {
        way d;
        std::string remote, local;
    } cases[] = {{way::put, glob, "glob.up"}, {way::get, "/private/named.bin", "named.down"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.remote);
        copy_request req = request(c.remote, c.local);
        req.server = "ftp.test";
        req.remote_path = c.remote.c_str();
        req.user = web_user.c_str();
        req.password = web_password.c_str();
        req.use_netns = true;
        captured r = copy(protocol::http, c.d, req);
        EXPECT_EQ(r.result, 0) << r.out << r.err;
    }
    EXPECT_TRUE(multipart_file(web->stored("glob.bin")) == data) << "the upload differs";
    EXPECT_TRUE(read_file(local.file("named.down")) == data) << "the download differs";

    // The log is written in order: once the download shows, the uploads before it show too.
    ASSERT_TRUE(web->access_log_shows("\"GET /private/named.bin HTTP/1.1\" 200 ", std::chrono::seconds(15)))
        << read_file(web->get("ACCESS_LOG"));
    const std::string log = read_file(web->get("ACCESS_LOG"));
    const std::size_t get_line = log.find("\"GET /private/named.bin ");
    EXPECT_EQ(log.compare(log.rfind('\n', get_line) + 1, 19, "127.0.0.1 ftp.test "), 0) << "the request named another host";
    int posts = 0;
    for (std::size_t at = log.find("POST /upload.cgi/201/glob.bin"); at != std::string::npos; at = log.find("POST /upload.cgi/201/glob.bin", at + 1))
        ++posts;
    EXPECT_EQ(posts, 1) << log;
    EXPECT_NE(log.find("\"POST " + glob + " HTTP/1.1\" 201 "), std::string::npos) << "the path was not sent as given\n" << log;
    EXPECT_EQ(read_file(lab->get("FTP_LOG")).size(), ftp_log) << "the FTP server was reached:\n" << read_file(lab->get("FTP_LOG")).substr(ftp_log);
}

// The context that an HTTPS copy publishes for its VRF lasts that copy: QUEN_CONTEXT is the
// shell's own, and an SCP copy without a VRF after it must run where the shell runs.
TEST_F(SecretsLab, AnHttpsCopyWithAVrfLeavesTheNextScpCopyInTheShellsContext) {
    const std::string bin = local.file("noting"), record = local.file("contexts"), real_curl = "/usr/bin/curl";
    ASSERT_TRUE(exists(real_curl));
    fs::create_directories(bin);
    // Each client notes the context it was given and the namespace it runs in, then runs the
    // real one: the platform's curl runs the first other curl on PATH, its scp the first scp.
    for (const auto &[client, real] : {std::pair<std::string, std::string>{"scp", lab->get("BIN") + "/scp"}, {"curl", real_curl}})
        write_file(bin + "/" + client,
                   "#!/bin/sh\nprintf '" + client + " %s %s %s\\n' \"${QUEN_CONTEXT-unset}\" \"${QUEN_SSH_VRFID-unset}\" " +
                       "\"$(readlink /proc/self/ns/net)\" >> '" + record + "'\nexec '" + real + "' \"$@\"\n",
                   0755);
    use_path(bin + ":" + lab->get("BIN"));
    const std::string here = fs::read_symlink("/proc/thread-self/ns/net").string();
    std::string there;
    {
        inside_netns in(ns);
        there = fs::read_symlink("/proc/thread-self/ns/net").string();
    }
    ASSERT_NE(here, there);
    const std::string data = random_bytes(200000);
    web->put_file("context.bin", data);
    lab->put_remote("context.bin", data);
    held_password held(password);

    struct {
        const char *name;
        std::optional<std::string> context, vrfid;
        std::string scp_vrfid;  // what the SCP copy publishes without a VRF
    } cases[] = {
        {"no context", std::nullopt, std::nullopt, "1"},
        {"the shell in context 1", "1", std::nullopt, "1"},
        {"QUEN_SSH_VRFID left at 7", std::nullopt, "7", "1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        scoped_env context("QUEN_CONTEXT", c.context), vrfid("QUEN_SSH_VRFID", c.vrfid);
        write_file(record, "");
        auto as_before = [&](const char *after) {
            for (const auto &[name, value] : {std::pair{"QUEN_CONTEXT", c.context}, std::pair{"QUEN_SSH_VRFID", c.vrfid}}) {
                const char *now = std::getenv(name);
                EXPECT_EQ(now ? std::optional<std::string>(now) : std::nullopt, value) << name << " after the " << after;
            }
        };

        // From outside the namespace: only the VRF's context takes curl to the server.
        copy_request https = request("", "context.https");
        https.remote_path = "files/context.bin";
        captured h = copy(protocol::https, way::get, https);
        ASSERT_EQ(h.result, 0) << h.out << h.err;
        EXPECT_TRUE(read_file(https.local_path) == data);
        as_before("HTTPS copy");

        // The shell sits in the namespace, and copies without a VRF.
        copy_request scp = request("context.bin", "context.scp");
        scp.vrf = nullptr;
        {
            inside_netns in(ns);
            captured s = copy(protocol::scp, way::get, scp);
            ASSERT_EQ(s.result, 0) << s.out << s.err;
        }
        EXPECT_TRUE(read_file(scp.local_path) == data);
        as_before("SCP copy");

        const std::string shell_context = c.context.value_or("unset"), ssh_vrfid = c.vrfid.value_or("unset");
        EXPECT_EQ(read_file(record), "curl " + lab->get("CTX") + " " + ssh_vrfid + " " + there + "\n" + "scp " + shell_context + " " +
                                         c.scp_vrfid + " " + there + "\n");
    }
}

} // namespace
