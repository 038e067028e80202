// The SCP transfer and the image compaction against the fake client: the words each request
// gives, the traces, the path taken, the results and the refusals.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fetra.h"
#include "client_platform.h"
#include "left_behind.h"
#include "support.h"

using namespace testing_support;

namespace {

constexpr const char *kPassword = "pw-Xq7!tr";
constexpr const char *kRemote4 = "alice@192.0.2.5:/img/a.bin";
constexpr const char *kRemote6 = "alice@[2001:db8::5]:/img/a.bin";
constexpr const char *kLocal = "/flash/a.bin";

// The platform of kSshTable. Clients and sudo on PATH are the fake client, which records itself.
class Scp : public ::testing::Test, protected client_platform {
  protected:
    std::string tool = tools + "/quen_scp", compactor = tools + "/compactor";

    void SetUp() override {
        install_fake(bin, "scp");
        install_fake(bin, "sudo");
        write_file(table, kSshTable);
    }
    void platform_client() { install_tool("quen_scp", true); }
    // The platform as one case has it: its client installed or not, in recovery or not.
    void platform(bool with_client, bool in_recovery) {
        install_tool("quen_scp", with_client);
        write_file(table, kSshTable + (in_recovery ? "recovery 1\n" : ""));
    }
    void platform_compactor() { install_tool("compactor", true); }
    std::vector<std::string> expand(const std::vector<std::string> &words) const { return expand_ssh(words, tool); }

    static copy_request request(const char *vrf = "red", bool v6 = false) { return ssh_request(vrf, v6); }

    outcome call(const copy_request &req, way d, const std::string &script = "",
                 const compact_context *ctx = nullptr) {
        return run([&] { return transfer(protocol::scp, d, req, ctx); }, script, {kPassword});
    }
};

TEST_F(Scp, PasswordPathVectorsAndTraces) {
    struct {
        const char *name;
        way d;
        const char *vrf;
        bool v6, tool, netns, recursive, recovered;
        std::vector<std::string> words;  // "T" stands for the platform client
        std::string trace;
    } cases[] = {
        {"get, no source interface, stock", way::get, "red", false, false, false, false, false,
         {"scp", "+limits", kRemote4, kLocal}, std::string("Command:scp src ") + kRemote4 + " dst " + kLocal + "\n"},
        {"get, source interface, IPv6, platform client", way::get, "blue", true, true, false, false, false,
         {"T", "-o", kBindEth3v6, "+limits", kRemote6, kLocal},
         "Command:T ssh -o bindaddress " + kBindEth3v6 + " src " + kRemote6 + " dst " + kLocal + "\n"},
        {"put, source interface, platform client", way::put, "blue", false, true, false, false, false,
         {"T", "-o", kBindEth3, "+limits", kLocal, kRemote4},
         "Command:T -o bindaddress " + kBindEth3 + " src " + kLocal + " dst " + kRemote4 + "\n"},
        {"put, no source interface, IPv6", way::put, "red", true, false, false, false, false,
         {"scp", "+limits", kLocal, kRemote6}, std::string("Command:scp src ") + kLocal + " dst " + kRemote6 + "\n"},
        {"get, use_netns: scp alone, recursive", way::get, "blue", false, true, true, true, false,
         {"scp", "-o", kBindEth3, "-r", "+limits", kRemote4, kLocal},
         "Command:scp ssh -o bindaddress " + kBindEth3 + " src " + kRemote4 + " dst " + kLocal + "\n"},
        {"get, recovery: stock client, recursive", way::get, "red", false, true, false, true, true,
         {"scp", "-r", "+limits", kRemote4, kLocal}, std::string("Command:scp src ") + kRemote4 + " dst " + kLocal + "\n"},
        {"put, use_netns: scp alone", way::put, "red", false, true, true, false, false,
         {"scp", "+limits", kLocal, kRemote4}, std::string("Command:scp src ") + kLocal + " dst " + kRemote4 + "\n"},
        // Its client asks for the password as any other does.
        {"put, recursive, platform client", way::put, "red", false, true, false, true, false,
         {"T", "-r", "+limits", kLocal, kRemote4}, std::string("Command:T src ") + kLocal + " dst " + kRemote4 + "\n"},
    };
    held_password pw(kPassword);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        platform(c.tool, c.recovered);
        copy_request req = request(c.vrf, c.v6);
        req.use_netns = c.netns;
        req.recursive = c.recursive;
        req.debug = true;
        outcome o = call(req, c.d, kSshPrompt);
        EXPECT_EQ(o.c.result, 0);
        ASSERT_EQ(o.runs.size(), 1u);
        const std::vector<std::string> words = expand(c.words);
        EXPECT_EQ(o.runs[0].argv, words);
        EXPECT_TRUE(o.runs[0].stdin_tty);
        EXPECT_EQ(o.runs[0].answers, std::vector<std::string>{kPassword});
        EXPECT_EQ(o.runs[0].env.at("QUEN_SSH_VRFID"), std::string(c.vrf) == "blue" ? "8" : "7");

        std::string trace = c.trace;
        if (trace.rfind("Command:T ", 0) == 0) trace.replace(8, 1, tool);
        std::string expected = std::string("uriparse status:0x0, ip_version:") + (c.v6 ? "6" : "4") + "\n" +
                               (c.d == way::get ? "In fetra_scp_get function\n" : "") + trace + "Password:******** \n";
        EXPECT_EQ(o.c.out, expected);
    }
}

TEST_F(Scp, ShellPathWords) {
    struct {
        const char *name;
        way d;
        const char *vrf;
        const char *user;
        bool v6, tool, netns, recursive, recovered, password;
        std::vector<std::string> words;
    } cases[] = {
        {"get, platform client", way::get, "red", "alice", false, true, false, false, false, false,
         {"T", "+limits", kRemote4, kLocal}},
        {"put, source interface, IPv6, recursive", way::put, "blue", "alice", true, true, false, true, false,
         false, {"T", "-o", kBindEth3v6, "-r", "+limits", kLocal, kRemote6}},
        {"get, source interface, recursive", way::get, "blue", "alice", false, false, false, true, false,
         false, {"scp", "-o", kBindEth3, "-r", "+limits", kRemote4, kLocal}},
        {"get, recursive, stock for a missing tool", way::get, "red", "alice", false, false, false, true, false, false,
         {"scp", "-r", "+limits", kRemote4, kLocal}},
        {"put, use_netns", way::put, "red", "alice", false, true, true, false, false, false,
         {"sudo", "ip", "netns", "exec", "red", "scp", "+limits", kLocal, kRemote4}},
        {"get, use_netns, IPv6, source interface", way::get, "blue", "alice", true, true, true, false, false, false,
         {"sudo", "ip", "netns", "exec", "blue", "scp", "-o", kBindEth3v6, "+limits", kRemote6, kLocal}},
        {"get, recovery: plain scp", way::get, "red", "alice", false, true, false, false, true, false,
         {"scp", "+limits", kRemote4, kLocal}},
        {"put, empty user with a password held", way::put, "red", "", false, false, false, false, false, true,
         {"scp", "+limits", kLocal, "@192.0.2.5:/img/a.bin"}},
        {"put, null user", way::put, "red", nullptr, false, false, false, false, false, false,
         {"scp", "+limits", kLocal, "@192.0.2.5:/img/a.bin"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        platform(c.tool, c.recovered);
        copy_request req = request(c.vrf, c.v6);
        req.user = c.user;
        req.use_netns = c.netns;
        req.recursive = c.recursive;
        req.debug = true;
        std::optional<held_password> pw;
        if (c.password) pw.emplace(kPassword);
        outcome o = call(req, c.d);
        EXPECT_EQ(o.c.result, 0);
        ASSERT_EQ(o.runs.size(), 1u);
        const std::vector<std::string> words = expand(c.words);
        EXPECT_EQ(o.runs[0].argv, words);
        EXPECT_TRUE(o.runs[0].answers.empty()) << "nothing was fed on the shell path";
        EXPECT_EQ(o.runs[0].env.at("QUEN_SSH_VRFID"), std::string(c.vrf) == "blue" ? "8" : "7");

        std::string expected = std::string("uriparse status:0x0, ip_version:") + (c.v6 ? "6" : "4") + "\n" +
                               (c.d == way::get ? "In fetra_scp_get function\n" : "") + "Command:" + joined(words) + "\n";
        EXPECT_EQ(o.c.out, expected);
    }
}

// The clients bind to the source interface's address of the server's version, found by the
// address step: an interface that is down or has no such address leaves them unbound (no "-o"
// either), with the step's message; an interface the directory does not know fails the call.
// The compaction's tool binds by name and is never asked for an address.
TEST_F(Scp, SourceInterfaceAddress) {
    const std::string down = " The interface is down.Byepassing the interface\n";
    struct {
        const char *name;
        std::string eth3;  // the table's line for eth3
        way d;
        bool v6, password, compact;
        uint32_t ifindex;  // the request's source interface, else blue's session one
        int result;
        std::vector<std::string> words;  // none: nothing runs
        std::string message;             // printed before the command
    } cases[] = {
        {"session interface, shell path", kSshEth3, way::get, false, false, false, 0, 0,
         {"T", "-o", kBindEth3, "+limits", kRemote4, kLocal}, ""},
        {"src_ifindex, IPv6, password path", kSshEth3, way::put, true, true, false, 3, 0,
         {"T", "-o", kBindEth3v6, "+limits", kLocal, kRemote6}, ""},
        {"down, shell path", "if 3 eth3 vrf=blue down ipv4=192.0.2.33\n", way::put, false, false, false, 0, 0,
         {"T", "+limits", kLocal, kRemote4}, down},
        {"down, src_ifindex, password path", "if 3 eth3 vrf=blue down ipv4=192.0.2.33\n", way::get, false, true, false,
         3, 0, {"T", "+limits", kRemote4, kLocal}, down},
        {"IPv4 only, IPv6 server, password path", "if 3 eth3 vrf=blue ipv4=192.0.2.33\n", way::get, true, true, false,
         0, 0, {"T", "+limits", kRemote6, kLocal}, ""},
        {"IPv6 only, IPv4 server, shell path", "if 3 eth3 vrf=blue ipv6=2001:db8::33\n", way::get, false, false, false,
         0, 0, {"T", "+limits", kRemote4, kLocal}, ""},
        {"unknown to the directory", "", way::get, false, false, false, 0, COPY_ERR_FAILED, {}, ""},
        {"compaction: the name, whatever its addresses", "if 3 eth3 vrf=blue down\n", way::get, false, false, true,
         0, 0, {"sudo", compactor, kRemote4, kLocal, "1", "eth3", "8"}, ""},
    };
    platform_client();
    platform_compactor();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        write_file(table, ssh_table_with_eth3(c.eth3));
        std::optional<held_password> pw;
        if (c.password) pw.emplace(kPassword);
        copy_request req = request(c.ifindex ? "red" : "blue", c.v6);
        req.src_ifindex = c.ifindex;
        req.compact = c.compact;
        req.debug = true;
        outcome o = call(req, c.d, c.password ? kSshPrompt : "");
        EXPECT_EQ(o.c.result, c.result);
        if (c.words.empty()) {
            EXPECT_TRUE(o.runs.empty());
            EXPECT_NE(o.c.err.find("\n Failed to convert ifname to iod"), std::string::npos) << o.c.err;
            continue;
        }
        ASSERT_EQ(o.runs.size(), 1u);
        EXPECT_EQ(o.runs[0].argv, expand(c.words));
        EXPECT_EQ(o.runs[0].env.at("QUEN_SSH_VRFID"), "8");
        const std::size_t command = o.c.out.find("Command:");
        ASSERT_NE(command, std::string::npos) << o.c.out;
        EXPECT_EQ(o.c.out.find(down) != std::string::npos, !c.message.empty()) << o.c.out;
        if (!c.message.empty()) {
            EXPECT_LT(o.c.out.find(c.message), command);
        }
    }
}

TEST_F(Scp, ShellContextShortcutAddsNoSourceInterface) {
    // Without a VRF, "default" has eth4; the shell's own context skips that lookup.
    for (bool password : {false, true}) {
        SCOPED_TRACE(password ? "password path" : "shell path");
        std::optional<held_password> pw;
        if (password) pw.emplace(kPassword);
        const std::string script = password ? kSshPrompt : "";
        {
            outcome o = call(request(nullptr), way::get, script);
            ASSERT_EQ(o.runs.size(), 1u);
            EXPECT_EQ(o.runs[0].argv, expand({"scp", "-o", kBindEth4, "+limits", kRemote4, kLocal}));
            EXPECT_EQ(o.runs[0].env.at("QUEN_SSH_VRFID"), "1");
        }
        scoped_env shell_context("QUEN_CONTEXT", "9");
        outcome o = call(request(""), way::put, script);
        EXPECT_EQ(o.c.result, 0);
        ASSERT_EQ(o.runs.size(), 1u);
        EXPECT_EQ(o.runs[0].argv, expand({"scp", "+limits", kLocal, kRemote4}));
        EXPECT_EQ(o.runs[0].env.at("QUEN_SSH_VRFID"), "9");
    }
}

TEST_F(Scp, PasswordPathDetails) {
    platform_client();
    {
        // An empty held password still takes the dialogue, answered with a lone line feed.
        held_password pw("");
        outcome o = call(request(), way::put, kSshPrompt);
        EXPECT_EQ(o.c.result, 0);
        ASSERT_EQ(o.runs.size(), 1u);
        EXPECT_EQ(o.runs[0].answers, std::vector<std::string>{""});
    }
    held_password pw(kPassword);
    {
        // compact with a password held is a plain download through the dialogue.
        platform_compactor();
        copy_request req = request();
        req.compact = true;
        compact_context ctx = {nullptr, "arg"};
        outcome o = call(req, way::get, kSshPrompt, &ctx);
        EXPECT_EQ(o.c.result, 0);
        ASSERT_EQ(o.runs.size(), 1u);
        EXPECT_EQ(o.runs[0].argv, expand({tool, "+limits", kRemote4, kLocal}));
    }
    {
        // The client's own exit status comes back unchanged.
        outcome o = call(request(), way::get, kSshPrompt + "exit 1");
        EXPECT_EQ(o.c.result, 1);
    }
    {
        // The download hands a local path with a vertical bar to the client unchanged ...
        copy_request req = request();
        req.local_path = "/flash/a|b";
        outcome o = call(req, way::get, kSshPrompt);
        EXPECT_EQ(o.c.result, 0);
        ASSERT_EQ(o.runs.size(), 1u);
        EXPECT_EQ(o.runs[0].argv.back(), "/flash/a|b");
    }
    {
        // ... the upload checks its two words and starts nothing.
        struct {
            const char *local, *remote, *message;
        } refused[] = {
            {"/flash/a|b", "/img/a.bin", "Parameter contains one or more invalid characters ($%&!~`)(<>|)\n"},
            {kLocal, "/img/a;b", "Invalid character ';' in parameter\n"},
        };
        for (const auto &r : refused) {
            copy_request req = request();
            req.local_path = r.local;
            req.remote_path = r.remote;
            outcome o = call(req, way::put, kSshPrompt);
            EXPECT_EQ(o.c.result, -1) << r.local << " " << r.remote;
            EXPECT_EQ(o.c.out, r.message);
            EXPECT_TRUE(o.runs.empty());
        }
    }
}

TEST_F(Scp, ShellPathResults) {
    platform_client();
    {
        outcome o = call(request(), way::get, "exit 1");
        EXPECT_EQ(o.c.result, COPY_ERR_FAILED);
        EXPECT_EQ(o.c.out, "\n");
    }
    {
        outcome o = call(request(), way::put, "signal 9");
        EXPECT_EQ(o.c.result, COPY_ERR_FAILED);
        EXPECT_EQ(o.c.out, "\n");
    }
    {
        copy_request req = request();
        req.local_path = "/flash/a|b";
        outcome o = call(req, way::get);
        EXPECT_EQ(o.c.result, COPY_ERR_NO_SHELL);
        EXPECT_EQ(o.c.out, "Parameter contains one or more invalid characters ($%&!~`)(<>|)\n\n");
        EXPECT_TRUE(o.runs.empty());
    }
    {
        // A client that cannot be executed is a failed run, not a refusal.
        std::filesystem::remove(tool);
        std::filesystem::remove(bin + "/scp");
        scoped_env no_stock_client("PATH", bin);
        outcome o = call(request(), way::get);
        EXPECT_EQ(o.c.result, COPY_ERR_FAILED);
    }
}

// A line one character longer than the limit is refused before anything starts, whatever path.
TEST_F(Scp, OverlongCommandsAreRefusedNotCut) {
    platform_client();
    platform_compactor();
    // The shell-path line "T <remote> /flash/a.bin" is 511 characters with this remote path: the
    // limits on a silent server are the library's own words, not counted.
    const std::size_t fixed = tool.size() + 1 + std::string("alice@192.0.2.5:").size() + 1 + std::string(kLocal).size();
    const std::string fits = std::string(1, '/').append(511 - fixed - 1, 'r');
    const std::string over = fits + "r";
    const std::string refusal = "Error: Command exceeds 511 characters.\n";
    struct {
        const char *name;
        way d;
        bool password, compact;
        int result;
        std::string out;
    } cases[] = {
        {"shell path", way::get, false, false, COPY_ERR_NO_SHELL, refusal + "\n"},
        {"upload's password path", way::put, true, false, -1, refusal},
        {"download's password path", way::get, true, false, COPY_ERR_FAILED, refusal},
        {"compaction", way::get, false, true, COPY_ERR_FAILED, refusal + "Scp Compact of /flash/a.bin failed\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<held_password> pw;
        if (c.password) pw.emplace(kPassword);
        copy_request req = request();
        req.compact = c.compact;
        // The compaction's line has words of its own in place of the limits; fit the path to match.
        std::string at_limit = fits, beyond = over;
        if (c.compact) {
            const long extra = static_cast<long>(compactor.size() + std::string("sudo  1 0 7").size()) -
                               static_cast<long>(tool.size());
            for (std::string *path : {&at_limit, &beyond}) {
                if (extra > 0) path->resize(path->size() - static_cast<std::size_t>(extra));
                else path->append(static_cast<std::size_t>(-extra), 'r');
            }
        }
        req.remote_path = at_limit.c_str();
        outcome ok = call(req, c.d, c.password ? kSshPrompt : "");
        EXPECT_EQ(ok.c.result, 0) << ok.c.out;
        EXPECT_EQ(ok.runs.size(), 1u);
        req.remote_path = beyond.c_str();
        outcome o = call(req, c.d, c.password ? kSshPrompt : "");
        EXPECT_EQ(o.c.result, c.result);
        EXPECT_EQ(o.c.out, c.out);
        EXPECT_TRUE(o.runs.empty());
    }
}

// A cut VRF name would run the client in another namespace.
TEST_F(Scp, OverlongNamespacePrefixIsRefused) {
    without_vrf_contexts();
    const std::string fits(255 - std::string("sudo ip netns exec ").size(), 'v'), over = fits + "v";
    copy_request req = request(fits.c_str());
    req.use_netns = true;
    outcome ok = call(req, way::get);
    EXPECT_EQ(ok.c.result, 0);
    ASSERT_EQ(ok.runs.size(), 1u);
    EXPECT_EQ(ok.runs[0].argv[4], fits);
    req.vrf = over.c_str();
    outcome o = call(req, way::get);
    EXPECT_EQ(o.c.result, COPY_ERR_NO_SHELL);
    EXPECT_EQ(o.c.out, "Error: Command exceeds 255 characters.\n\n");
    EXPECT_TRUE(o.runs.empty());
}

// A value that a client would take for one of its options never reaches it.
TEST_F(Scp, OperandsThatWouldRedirectTheCopyAreRefusedOnEveryPath) {
    platform_client();
    platform_compactor();
    const std::string victim = dir.file("x");
    const std::string proxy = "-oProxyCommand=touch " + victim;
    const std::string dash = "Error: Parameter must not begin with '-'.\n";
    const std::string holds = "Error: Parameter holds a character it must not hold.\n";
    struct {
        const char *name;
        way d;
        bool password, compact, netns;
        int result;
    } paths[] = {
        {"upload, shell path", way::put, false, false, false, COPY_ERR_NO_SHELL},
        {"download, shell path", way::get, false, false, false, COPY_ERR_NO_SHELL},
        {"download, shell path in the namespace", way::get, false, false, true, COPY_ERR_NO_SHELL},
        {"upload, password path", way::put, true, false, false, -1},
        {"download, password path", way::get, true, false, false, COPY_ERR_FAILED},
        {"compaction", way::get, false, true, false, COPY_ERR_FAILED},
    };
    enum field { user, server, local, remote, vrf };
    struct {
        field f;
        std::string value;
        const std::string &message;
        bool v6 = false;
        bool netns_only = false;  // the VRF name is a word only of the namespace prefix
    } refused[] = {
        {user, proxy, dash},
        {server, "-r", dash},
        {local, "-r", dash},
        {remote, "-r", dash},
        {user, "U@127.0.0.4:", holds},
        {user, "a:b", holds},
        {user, "a/b", holds},
        {user, "a b", holds},
        {user, "a\tb", holds},
        {server, "127.0.0.4@192.0.2.5", holds},
        {server, "192.0.2.5:22", holds},
        {server, "h/x", holds},
        {server, "h?x", holds},
        {server, "h#x", holds},
        {server, "h x", holds},
        {server, "h\nx", holds},
        {server, "[2001:db8::5]", holds, true},
        {local, "host:x", holds},
        {local, "host:/x", holds},
        {vrf, "-n", holds, false, true},
        {vrf, "a/b", holds, false, true},
    };
    for (const auto &p : paths) {
        for (const auto &r : refused) {
            if (r.netns_only && !p.netns) continue;
            SCOPED_TRACE(std::string(p.name) + ": " + r.value);
            std::optional<held_password> pw;
            if (p.password) pw.emplace(kPassword);
            copy_request req = request("red", r.v6);
            req.compact = p.compact;
            req.use_netns = p.netns;
            // Without the VRF context library any name goes, so only the check can stop it.
            if (r.f == vrf) without_vrf_contexts();
            const char *bad = r.value.c_str();
            (r.f == user ? req.user : r.f == server ? req.server : r.f == local ? req.local_path
                          : r.f == remote ? req.remote_path : req.vrf) = bad;
            outcome o = call(req, p.d, kSshPrompt);
            EXPECT_EQ(o.c.result, p.result);
            EXPECT_EQ(o.c.out, r.message);
            EXPECT_TRUE(o.runs.empty());
            EXPECT_FALSE(exists(victim));
            with_vrf_contexts();
        }
    }
}

TEST_F(Scp, OperandsThatMeanWhatTheySayStayAllowed) {
    struct {
        const char *name, *local, *remote;
        bool v6;
        const char *operand;
    } cases[] = {
        {"IPv6 server", kLocal, "/img/a.bin", true, kRemote6},
        {"./ before a local host-like name", "./host:x", "/img/a.bin", false, kRemote4},
        {"a directory before a local host-like name", "/d/host:x", "/img/a.bin", false, kRemote4},
        {"remote path with a colon", kLocal, "/img/a:b.bin", false, "alice@192.0.2.5:/img/a:b.bin"},
    };
    for (way d : {way::get, way::put}) {
        for (bool password : {false, true}) {
            for (const auto &c : cases) {
                SCOPED_TRACE(std::string(c.name) + (d == way::get ? ", get" : ", put") + (password ? ", password" : ""));
                std::optional<held_password> pw;
                if (password) pw.emplace(kPassword);
                copy_request req = request("red", c.v6);
                req.local_path = c.local;
                req.remote_path = c.remote;
                // A relative local path is the working directory's: a scratch one.
                scoped_cwd in_scratch(dir.path());
                // A staged download's client makes its file in the private directory.
                std::string script = password ? kSshPrompt : "";
                if (d == way::get) script += std::string("copy /dev/null ./") + std::filesystem::path(c.local).filename().string();
                outcome o = call(req, d, script);
                EXPECT_EQ(o.c.result, 0) << o.c.out;
                ASSERT_EQ(o.runs.size(), 1u);
                std::vector<std::string> got(o.runs[0].argv.end() - 2, o.runs[0].argv.end());
                if (d == way::put) std::swap(got[0], got[1]);
                EXPECT_EQ(got[0], c.operand);
                // A download's local word is the new file relative to the private directory,
                // "./" first, so that scp still takes it for a local one.
                if (d == way::get && exists(c.local)) EXPECT_TRUE(is_staged_name(got[1], c.local)) << got[1];
                else EXPECT_EQ(got[1], c.local);
                std::filesystem::remove(c.local);
            }
        }
    }
}

TEST_F(Scp, MissingTextsAndBadContext) {
    platform_client();
    expect_each_missing_text_refused(request(), [&](const copy_request &req, way d) { return call(req, d); });
    captured none = capture([] { return fetra_scp_put(nullptr); });
    EXPECT_EQ(none.result, COPY_ERR_FAILED);
    EXPECT_EQ(none.out, "Error: Missing parameter.\n");

    outcome o = call(request("green"), way::get);
    EXPECT_EQ(o.c.result, COPY_ERR_FAILED);
    EXPECT_EQ(o.c.err, "scp: bad context green\n");
    EXPECT_TRUE(o.runs.empty());
    EXPECT_EQ(std::getenv("QUEN_SSH_VRFID"), nullptr);
}

TEST_F(Scp, NothingIsLeftBehind) {
    platform_client();
    std::string scripts[] = {"", "exit 1", kSshPrompt, kSshPrompt + "exit 1", kSshPrompt + "prompt Password: "};
    for (int i = 0; i < 5; ++i) {
        std::optional<held_password> pw;
        if (i >= 2) pw.emplace(kPassword);
        expect_nothing_left_behind([&] { call(request(), i % 2 ? way::put : way::get, scripts[i]); }, scripts[i]);
    }
}

class Compaction : public Scp {
  protected:
    void SetUp() override {
        Scp::SetUp();
        platform_compactor();
    }
    static copy_request compacting(const char *vrf = "red", bool v6 = false) {
        copy_request r = request(vrf, v6);
        r.compact = true;
        return r;
    }
};

TEST_F(Compaction, Words) {
    const std::string seventy(70, 'k');
    compact_context long_arg = {nullptr, seventy.c_str()}, empty_arg = {nullptr, ""};
    struct {
        const char *name;
        const char *vrf;
        bool v6, netns, recursive;
        const compact_context *ctx;
        std::vector<std::string> tail;  // after "sudo", the tool
    } cases[] = {
        {"null context", "red", false, false, false, nullptr, {kRemote4, kLocal, "1", "0", "7"}},
        {"70 characters cut to 63, IPv6, interface", "blue", true, false, false, &long_arg,
         {kRemote6, kLocal, "1", "eth3", "8", std::string(63, 'k')}},
        {"empty argument, use_netns and recursive change nothing", "red", false, true, true, &empty_arg,
         {kRemote4, kLocal, "1", "0", "7"}},
    };
    platform_client();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        copy_request req = compacting(c.vrf, c.v6);
        req.use_netns = c.netns;
        req.recursive = c.recursive;
        req.debug = true;
        outcome o = call(req, way::get, "", c.ctx);
        EXPECT_EQ(o.c.result, 0);
        ASSERT_EQ(o.runs.size(), 1u);
        std::vector<std::string> words = {"sudo", compactor};
        words.insert(words.end(), c.tail.begin(), c.tail.end());
        EXPECT_EQ(o.runs[0].argv, words);
        EXPECT_EQ(o.c.out, std::string("uriparse status:0x0, ip_version:") + (c.v6 ? "6" : "4") +
                               "\nIn fetra_scp_get function\nCommand:" + joined(words) + "\n");
    }
}

TEST_F(Compaction, ContextWordIsZeroWhenNothingWasPublished) {
    // The session lookup still runs.
    without_vrf_contexts();
    outcome o = call(compacting("blue"), way::get);
    EXPECT_EQ(o.c.result, 0);
    ASSERT_EQ(o.runs.size(), 1u);
    EXPECT_EQ(o.runs[0].argv, (std::vector<std::string>{"sudo", compactor, kRemote4, kLocal, "1", "eth3", "0"}));
}

TEST_F(Compaction, MissingToolRunsNothing) {
    std::filesystem::remove(compactor);
    for (bool v6 : {false, true}) {
        outcome o = call(compacting("red", v6), way::get);
        EXPECT_EQ(o.c.result, COPY_ERR_FAILED);
        EXPECT_EQ(o.c.out, "Compaction unavailable on the platform\n");
        EXPECT_TRUE(o.runs.empty());
    }
}

TEST_F(Compaction, ExitCodesAndTheirLines) {
    const std::string failed = "Scp Compact of /flash/a.bin failed\n";
    struct {
        std::string script, line;
    } cases[] = {
        {"exit 1", "Not enough free memory in RAM for internal processing\n"},
        {"exit 2", ""},
        {"exit 3", "Not enough free memory in bootflash: Minimum 450MB required\n"},
        {"exit 4", "Image is already compacted.\n"},
        {"exit 5", "Another image shrink is in progress, this operation cannot proceed.\n"
                   "Please try after previous shrink-image operation is completed.\n"},
        {"exit 6", "Not enough free memory in RAM. Minimum 900MB required\n"},
        {"exit 7", "Internal Error\n"},
        {"exit 8", "Not enough free memory in either in RAM/Bootflash. Minimum 500MB required\n"},
        {"exit 9", "Error doing scp\n"},
        {"exit 10", ""},
        {"exit 11", "Invalid KTB image passed\n"},
        {"exit 12", ""},
        {"exit 255", ""},
        {"signal 9", ""},
    };
    for (const auto &c : cases) {
        outcome o = call(compacting(), way::get, c.script);
        EXPECT_EQ(o.c.result, COPY_ERR_FAILED) << c.script;
        EXPECT_EQ(o.c.out, failed + c.line) << c.script;
    }
}

TEST_F(Compaction, RefusedLineIsAFailureNotANoShell) {
    copy_request req = compacting();
    req.local_path = "/flash/a;b";
    outcome o = call(req, way::get);
    EXPECT_EQ(o.c.result, COPY_ERR_FAILED);
    EXPECT_EQ(o.c.out, "Invalid character ';' in parameter\nScp Compact of /flash/a;b failed\n");
    EXPECT_TRUE(o.runs.empty());
}

} // namespace
