// The SFTP transfer against the fake client: the words and batch texts each request gives, the
// traces, the path taken, the upload's batch file, the results and the refusals.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fetra.h"
#include "client_platform.h"
#include "left_behind.h"
#include "support.h"

using namespace testing_support;
using strings = std::vector<std::string>;

namespace {

// call() searches both captured streams for this exact text, so it must not be something a run may
// rightly print.
constexpr const char *kPassword = "pw-Zr4#sq";
constexpr const char *kTarget4 = "alice@192.0.2.5";
// The brackets belong to the expected target word; request() passes the IPv6 address without them.
constexpr const char *kTarget6 = "alice@[2001:db8::5]";
constexpr const char *kLocal = "/flash/a.bin";
constexpr const char *kRemote = "/img/a.bin";
// The download's password path hands both paths to sftp quoted for its batch language.
constexpr const char *kSplicedRemote = ":/\"img/a.bin\"";
constexpr const char *kSplicedLocal = "/\"flash/a.bin\"";

// The process id matches because the transfer runs inside the test process, through call(). All
// cases of one process therefore share this name, and a file left by one would be in the way of
// the next.
std::string batch_file_path() { return "/tmp/batchfile." + std::to_string(getpid()); }

// The platform of kSshTable. Clients and sudo on PATH are the fake client, which records itself.
class Sftp : public ::testing::Test, protected client_platform {
  protected:
    // The base class is constructed first, so tools is already set here. It is the full path
    // because that is what the run records as argv[0].
    std::string tool = tools + "/quen_sftp";
    // Clears any value from the caller's environment; the batch-text test sets it to 1 for its own
    // scope.
    scoped_env stdin_env{"FAKE_STDIN", std::nullopt};

    void SetUp() override {
        install_fake(bin, "sftp");
        install_fake(bin, "sudo");
        write_file(table, kSshTable);
    }
    void TearDown() override { EXPECT_FALSE(exists(batch_file_path())) << "the batch file was left behind"; }

    void platform_tool(bool present) { install_tool("quen_sftp", present); }

    static copy_request request(const char *vrf = "red", bool v6 = false) { return ssh_request(vrf, v6); }

    outcome call(const copy_request &req, way d, const std::string &script = "") {
        return run([&] { return transfer(protocol::sftp, d, req); }, script, {kPassword});
    }
    // "T" stands for the platform tool, "BF" for the batch file, "+limits" for the words that
    // end a copy on a silent server.
    strings expand(strings words) const {
        for (std::string &w : words)
            if (w == "BF") w = batch_file_path();
        return expand_ssh(words, tool);
    }
};

TEST_F(Sftp, PasswordPathVectorsAndTraces) {
    const std::string remote4 = kTarget4 + std::string(kSplicedRemote), remote6 = kTarget6 + std::string(kSplicedRemote);
    struct {
        const char *name;
        way d;
        const char *vrf;
        bool v6, tool, netns, recursive;
        strings words;
        bool trailing_blank;  // the download's trace with a source interface
    } cases[] = {
        {"put, source interface, platform tool", way::put, "blue", false, true, false, false,
         {"T", "-o", kBindEth3, "-o", "BatchMode=no", "-b", "BF", "+limits", kTarget4}, false},
        {"put, stock client behind sudo -n, IPv6", way::put, "red", true, false, false, false,
         {"sudo", "-n", "ip", "netns", "exec", "red", "sftp", "-o", "BatchMode=no", "-b", "BF", "+limits", kTarget6}, false},
        {"put, use_netns passes the tool by", way::put, "blue", false, true, true, false,
         {"sudo", "-n", "ip", "netns", "exec", "blue", "sftp", "-o", kBindEth3, "-o", "BatchMode=no", "-b",
          "BF", "+limits", kTarget4},
         false},
        {"put, no VRF name: sftp alone", way::put, nullptr, false, false, false, false,
         {"sftp", "-o", kBindEth4, "-o", "BatchMode=no", "-b", "BF", "+limits", kTarget4}, false},
        {"get, source interface, platform tool: one word for the option", way::get, "blue", false, true, false, false,
         {"T", "-o", kBindEth3, "-o BatchMode=no", "+limits", remote4, kSplicedLocal}, true},
        {"get, use_netns and recursive: sftp alone, -r, IPv6", way::get, "red", true, true, true, true,
         {"sftp", "-o", "BatchMode=no", "-r", "+limits", remote6, kSplicedLocal}, false},
        {"get, stock client", way::get, "red", false, false, false, false,
         {"sftp", "-o", "BatchMode=no", "+limits", remote4, kSplicedLocal}, false},
    };
    held_password pw(kPassword);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        platform_tool(c.tool);
        copy_request req = request(c.vrf, c.v6);
        req.use_netns = c.netns;
        req.recursive = c.recursive;
        req.debug = true;
        outcome o = call(req, c.d, kSshPrompt);
        EXPECT_EQ(o.c.result, 0);
        ASSERT_EQ(o.runs.size(), 1u);
        const strings words = expand(c.words);
        EXPECT_EQ(o.runs[0].argv, words);
        EXPECT_TRUE(o.runs[0].stdin_tty);
        EXPECT_EQ(o.runs[0].answers, strings{kPassword});
        EXPECT_EQ(o.runs[0].env.at("QUEN_SSH_VRFID"), !c.vrf ? "1" : std::string(c.vrf) == "blue" ? "8" : "7");

        const std::string trace = c.d == way::put ? "Command: " + joined(words) + "\n"
                                                  : "Command:" + joined(words) + (c.trailing_blank ? " \n" : "\n");
        EXPECT_EQ(o.c.out, std::string("uriparse status:0x0, ip_version:") + (c.v6 ? "6" : "4") + "\n" + trace +
                               "Password:******** \n");
    }
}

TEST_F(Sftp, BatchPathWordsAndBatchTexts) {
    const std::string put_line = "put  \"/flash/a.bin\"  \"/img/a.bin\" \nexit \n";
    const std::string get_line = "get   \"/img/a.bin\"  \"/flash/a.bin\" \nexit \n";
    const std::string get_r_line = "get -r  \"/img/a.bin\"  \"/flash/a.bin\" \nexit \n";
    struct {
        const char *name;
        way d;
        const char *vrf;
        bool v6, tool, netns, recursive;
        strings words;
        std::string batch;
    } cases[] = {
        {"put, source interface, stock client", way::put, "blue", false, false, false, false,
         {"sftp", "-o", kBindEth3, "-o", "BatchMode=no", "-b", "-", "+limits", kTarget4}, put_line},
        {"put, platform tool, IPv6, recursive", way::put, "red", true, true, false, true,
         {"T", "-o", "BatchMode=no", "-b", "-", "-r", "+limits", kTarget6}, put_line},
        {"put, use_netns", way::put, "red", false, true, true, false,
         {"sudo", "ip", "netns", "exec", "red", "sftp", "-o", "BatchMode=no", "-b", "-", "+limits", kTarget4}, put_line},
        {"get, platform tool: progress first", way::get, "red", false, true, false, true,
         {"T", "-o", "BatchMode=no", "-b", "-", "-r", "+limits", kTarget4}, "progress \n" + get_r_line},
        {"get, stock client, source interface, recursive", way::get, "blue", true, false, false, true,
         {"sftp", "-o", kBindEth3v6, "-o", "BatchMode=no", "-b", "-", "-r", "+limits", kTarget6}, get_r_line},
        {"get, use_netns: no progress", way::get, "blue", false, true, true, false,
         {"sudo", "ip", "netns", "exec", "blue", "sftp", "-o", kBindEth3, "-o", "BatchMode=no", "-b", "-",
          "+limits", kTarget4},
         get_line},
    };
    scoped_env read_stdin("FAKE_STDIN", "1");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        platform_tool(c.tool);
        copy_request req = request(c.vrf, c.v6);
        req.use_netns = c.netns;
        req.recursive = c.recursive;
        outcome o = call(req, c.d);
        EXPECT_EQ(o.c.result, 0);
        EXPECT_EQ(o.c.out, "\n");
        ASSERT_EQ(o.runs.size(), 1u);
        EXPECT_EQ(o.runs[0].argv, expand(c.words));
        EXPECT_FALSE(o.runs[0].stdin_tty);
        EXPECT_EQ(o.runs[0].stdin_text.value_or("(none)"), c.batch);
        EXPECT_EQ(o.runs[0].env.at("QUEN_SSH_VRFID"), std::string(c.vrf) == "blue" ? "8" : "7");
    }
}

// The clients bind to the source interface's address of the server's version; without one
// (interface down, or no address of that version) the options are those of no source
// interface, the download's password path with "-o" and "BatchMode=no" as two words again.
TEST_F(Sftp, SourceInterfaceAddress) {
    const std::string down = " The interface is down.Byepassing the interface\n";
    const std::string remote4 = kTarget4 + std::string(kSplicedRemote), remote6 = kTarget6 + std::string(kSplicedRemote);
    struct {
        const char *name;
        std::string eth3;
        way d;
        bool v6, password;
        uint32_t ifindex;
        strings words;
        bool message;  // the step's message for a down interface
    } cases[] = {
        {"src_ifindex, IPv6, password upload", kSshEth3, way::put, true, true, 3,
         {"T", "-o", kBindEth3v6, "-o", "BatchMode=no", "-b", "BF", "+limits", kTarget6}, false},
        {"down, password download", "if 3 eth3 vrf=blue down ipv6=2001:db8::33\n", way::get, false, true, 0,
         {"T", "-o", "BatchMode=no", "+limits", remote4, kSplicedLocal}, true},
        {"IPv4 only, IPv6 server, password download", "if 3 eth3 vrf=blue ipv4=192.0.2.33\n", way::get, true, true, 0,
         {"T", "-o", "BatchMode=no", "+limits", remote6, kSplicedLocal}, false},
        {"IPv4 only, IPv6 server, batch upload", "if 3 eth3 vrf=blue ipv4=192.0.2.33\n", way::put, true, false, 0,
         {"T", "-o", "BatchMode=no", "-b", "-", "+limits", kTarget6}, false},
        {"down, src_ifindex, batch download", "if 3 eth3 vrf=blue down ipv4=192.0.2.33\n", way::get, false, false, 3,
         {"T", "-o", "BatchMode=no", "-b", "-", "+limits", kTarget4}, true},
    };
    platform_tool(true);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        write_file(table, ssh_table_with_eth3(c.eth3));
        std::optional<held_password> pw;
        if (c.password) pw.emplace(kPassword);
        copy_request req = request(c.ifindex ? "red" : "blue", c.v6);
        req.src_ifindex = c.ifindex;
        req.debug = true;
        outcome o = call(req, c.d, c.password ? kSshPrompt : "");
        EXPECT_EQ(o.c.result, 0);
        ASSERT_EQ(o.runs.size(), 1u);
        const strings words = expand(c.words);
        EXPECT_EQ(o.runs[0].argv, words);
        EXPECT_EQ(o.runs[0].env.at("QUEN_SSH_VRFID"), "8");
        EXPECT_EQ(o.c.out.find(down) != std::string::npos, c.message) << o.c.out;
        if (c.password && c.d == way::get) {
            EXPECT_NE(o.c.out.find("Command:" + joined(words) + "\n"), std::string::npos) << o.c.out;
        }
    }
    // An interface the directory does not know fails the call before anything is written.
    write_file(table, ssh_table_with_eth3(""));
    held_password pw(kPassword);
    copy_request req = request("blue");
    req.debug = true;
    outcome o = call(req, way::put, kSshPrompt);
    EXPECT_EQ(o.c.result, COPY_ERR_FAILED);
    EXPECT_TRUE(o.runs.empty());
    EXPECT_NE(o.c.err.find("\n Failed to convert ifname to iod"), std::string::npos) << o.c.err;
}

// The shell's own context: neither direction has a source interface; the upload's batch path
// keeps the login's prompt and the failing command's exit. The password path is not affected.
TEST_F(Sftp, ShellContextShortcut) {
    scoped_env shell_context("QUEN_CONTEXT", "9");
    struct {
        way d;
        bool password;
        strings words;
    } cases[] = {
        {way::put, false, {"sftp", "-o", "BatchMode=no", "-b", "-", "+limits", kTarget4}},
        {way::get, false, {"sftp", "-o", "BatchMode=no", "-b", "-", "+limits", kTarget4}},
        {way::put, true, {"sftp", "-o", "BatchMode=no", "-b", "BF", "+limits", kTarget4}},
        {way::get, true, {"sftp", "-o", "BatchMode=no", "+limits", kTarget4 + std::string(kSplicedRemote), kSplicedLocal}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(joined(c.words));
        std::optional<held_password> pw;
        if (c.password) pw.emplace(kPassword);
        outcome o = call(request(""), c.d, c.password ? kSshPrompt : "");
        EXPECT_EQ(o.c.result, 0);
        ASSERT_EQ(o.runs.size(), 1u);
        EXPECT_EQ(o.runs[0].argv, expand(c.words));
        EXPECT_EQ(o.runs[0].env.at("QUEN_SSH_VRFID"), "9");
    }
}

// The batch file as the client finds it: made afresh with mode 0600, holding the one put line
// with both paths quoted, and gone when the call returns, however it ended.
TEST_F(Sftp, UploadBatchFile) {
    const std::string bf = batch_file_path(), seen = dir.file("seen");
    const std::string look = "stat " + bf + "\ncopy " + bf + " " + seen + "\n";
    const std::string victim = dir.file("victim");
    held_password pw(kPassword);
    struct {
        const char *name;
        const char *local, *remote;
        bool plant_link;
        std::string script;
        int result;
        std::string line;
    } cases[] = {
        {"plain", kLocal, kRemote, false, look + kSshPrompt, 0, "put \"/flash/a.bin\" \"/img/a.bin\"\n"},
        {"quoted paths", "/flash/a \"b\"\\c*", "/img/x y#'z", false, look + kSshPrompt, 0,
         "put \"/flash/a \\\"b\\\"\\\\c*\" \"/img/x y#'z\"\n"},
        {"a symlink planted at the name", kLocal, kRemote, true, look + kSshPrompt, 0,
         "put \"/flash/a.bin\" \"/img/a.bin\"\n"},
        {"a refused password", kLocal, kRemote, false, look + kSshPrompt + kSshPrompt, -2,
         "put \"/flash/a.bin\" \"/img/a.bin\"\n"},
        {"a client that fails", kLocal, kRemote, false, look + kSshPrompt + "exit 1", 1,
         "put \"/flash/a.bin\" \"/img/a.bin\"\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::remove(seen.c_str());
        write_file(victim, "untouched");
        if (c.plant_link) {
            ASSERT_EQ(symlink(victim.c_str(), bf.c_str()), 0);
        }
        copy_request req = request();
        req.local_path = c.local;
        req.remote_path = c.remote;
        outcome o = call(req, way::put, c.script);
        EXPECT_EQ(o.c.result, c.result);
        EXPECT_NE(o.record.find("stat=" + bf + " type=file mode=0600\n"), std::string::npos) << o.record;
        EXPECT_EQ(read_file(seen), c.line);
        EXPECT_FALSE(exists(bf));
        EXPECT_EQ(read_file(victim), "untouched");
    }
}

TEST_F(Sftp, BatchFileThatCannotBeMadeRunsNothing) {
    const std::string bf = batch_file_path();
    ASSERT_EQ(mkdir(bf.c_str(), 0700), 0);
    held_password pw(kPassword);
    outcome o = call(request(), way::put, kSshPrompt);
    EXPECT_EQ(o.c.result, COPY_ERR_FAILED);
    EXPECT_EQ(o.c.out, "Error: Unable to open sftp batchfile.\n");
    EXPECT_TRUE(o.runs.empty());
    // Not ours: left as it was.
    struct stat st;
    EXPECT_TRUE(lstat(bf.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
    rmdir(bf.c_str());
}

TEST_F(Sftp, Results) {
    platform_tool(true);
    struct {
        const char *name;
        way d;
        const char *password;  // null: the batch path
        std::string script;
        int result;
    } cases[] = {
        {"batch put, exit 1", way::put, nullptr, "exit 1", COPY_ERR_FAILED},
        {"batch get, exit 1", way::get, nullptr, "exit 1", COPY_ERR_FAILED},
        {"batch get, killed", way::get, nullptr, "signal 9", COPY_ERR_FAILED},
        {"password put, exit 1", way::put, kPassword, kSshPrompt + "exit 1", 1},
        {"password get, exit 1", way::get, kPassword, kSshPrompt + "exit 1", 1},
        {"password get, refused", way::get, kPassword, kSshPrompt + kSshPrompt, -2},
        {"an empty password is still held", way::get, "", kSshPrompt, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<held_password> pw;
        if (c.password) pw.emplace(c.password);
        outcome o = call(request(), c.d, c.script);
        EXPECT_EQ(o.c.result, c.result);
        ASSERT_EQ(o.runs.size(), 1u);
        EXPECT_EQ(o.runs[0].stdin_tty, c.password != nullptr);
        if (c.password) {
            EXPECT_EQ(o.runs[0].answers, strings{c.password});
        }
    }
    // A client that cannot be started is a failed run.
    platform_tool(false);
    std::filesystem::remove(bin + "/sftp");
    scoped_env no_client("PATH", bin);
    EXPECT_EQ(call(request(), way::put).c.result, COPY_ERR_FAILED);
}

TEST_F(Sftp, NoProcessForTheClientGivesForkError) {
    // nobody cannot read this test's directory: the host's own table, and no platform tool.
    scoped_env host_table("FETRA_PLATFORM_TABLE", std::nullopt);
    scoped_env no_tools("FETRA_TEST_TOOLS_DIR", "/nonexistent");
    copy_request req = request("default");
    // Calls the transfer directly, not through call(), since the child can hand back no more than
    // the result. No value means the change of user failed, as it does without root rights, and
    // the test is skipped.
    std::optional<int> result = as_nobody_without_processes([&] { return fetra_sftp_get(&req); });
    if (!result) GTEST_SKIP() << "could not become nobody";
    EXPECT_EQ(*result, COPY_ERR_FORK);
}

// What is refused, on which path, before anything runs.
TEST_F(Sftp, RefusalsRunNothing) {
    const std::string dash = "Error: Parameter must not begin with '-'.\n";
    const std::string character = "Error: Parameter holds a character it must not hold.\n";
    const std::string line_break = "Error: Path contains a line break.\n";
    const std::string long_user(255 - std::string("@192.0.2.5").size() + 1, 'u');
    struct {
        const char *name;
        way d;
        bool password;
        int field;  // 0 user, 1 server, 2 local_path, 3 remote_path
        std::string value;
        std::string out;
    } cases[] = {
        {"dash user, batch put", way::put, false, 0, "-oProxyCommand=x", dash},
        {"dash server, batch get", way::get, false, 1, "-r", dash},
        {"dash local, password put", way::put, true, 2, "-r", dash},
        {"dash remote, password get", way::get, true, 3, "-r", dash},
        {"user naming another host", way::get, true, 0, "u@other:", character},
        {"server with a path", way::put, false, 1, "host/x", character},
        {"line break, batch get", way::get, false, 2, "/flash/a\nb", line_break},
        {"line break, batch put", way::put, false, 3, "/img/a\rb", line_break},
        {"line break, password put", way::put, true, 2, "/flash/a\nput x y", line_break},
        {"target word over 255", way::put, false, 0, long_user, "Error: Command exceeds 255 characters.\n"},
    };
    platform_tool(true);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<held_password> pw;
        if (c.password) pw.emplace(kPassword);
        copy_request req = request();
        (c.field == 0 ? req.user : c.field == 1 ? req.server : c.field == 2 ? req.local_path : req.remote_path) =
            c.value.c_str();
        outcome o = call(req, c.d, kSshPrompt);
        EXPECT_EQ(o.c.result, COPY_ERR_FAILED);
        EXPECT_EQ(o.c.out, c.out);
        EXPECT_TRUE(o.runs.empty());
    }
    {
        // One character shorter, the target word goes.
        copy_request req = request();
        const std::string fits = long_user.substr(1);
        req.user = fits.c_str();
        outcome o = call(req, way::put);
        EXPECT_EQ(o.c.result, 0);
        ASSERT_EQ(o.runs.size(), 1u);
        EXPECT_EQ(o.runs[0].argv.back(), fits + "@192.0.2.5");
    }
    {
        // The download's password path writes no batch: sftp reads its quoted paths whole.
        held_password pw(kPassword);
        copy_request req = request();
        req.local_path = "/flash/a\nb";
        outcome o = call(req, way::get, kSshPrompt);
        EXPECT_EQ(o.c.result, 0);
        ASSERT_EQ(o.runs.size(), 1u);
        EXPECT_EQ(o.runs[0].argv.back(), "/\"flash/a\nb\"");
    }
    {
        // sftp never takes its local operand for a host, whatever its colons.
        scoped_cwd in_scratch(dir.path());
        copy_request req = request();
        req.local_path = "host:file";
        outcome o = call(req, way::get, "copy /dev/null ./host:file");
        EXPECT_EQ(o.c.result, 0);
        EXPECT_EQ(o.runs.size(), 1u);
    }
}

// Written in place (a tree), the password download runs sftp in the destination's directory
// on "./" and its last name: a cut of sftp's line can fall only inside that directory.
TEST_F(Sftp, PasswordDownloadInPlaceRunsInTheDestinationsDirectory) {
    held_password pw(kPassword);
    temp_dir flash;
    std::filesystem::create_directory(flash.file("tree"));
    copy_request req = request();
    req.recursive = true;
    const std::string tree = flash.file("tree") + "/";
    req.local_path = tree.c_str();
    outcome o = call(req, way::get, std::string(kSshPrompt) + "copy /dev/null ./marker");
    EXPECT_EQ(o.c.result, 0) << o.c.out;
    ASSERT_EQ(o.runs.size(), 1u);
    EXPECT_EQ(o.runs[0].argv.back(), "\"./tree\"");
    EXPECT_TRUE(exists(flash.file("marker"))) << "sftp ran elsewhere";
}

// sftp pastes the download's two operands into one "get" line of 2047 characters and cuts the
// rest: a longer line would land the file somewhere else.
TEST_F(Sftp, PasswordDownloadGetLineMustFit) {
    held_password pw(kPassword);
    // "get " + /"<remote>" + " " + /"flash/a.bin" at 2047 and at 2048 characters.
    const std::size_t fixed = std::string("get ").size() + 3 + 1 + std::string(kSplicedLocal).size();
    // Built by appending: operator+ on a temporary draws a false -Wrestrict from g++ 12 at -O3.
    const std::string fits = std::string(1, '/').append(2047 - fixed, 'r'), over = fits + "r";
    copy_request req = request();
    req.remote_path = fits.c_str();
    outcome ok = call(req, way::get, kSshPrompt);
    EXPECT_EQ(ok.c.result, 0) << ok.c.out;
    EXPECT_EQ(ok.runs.size(), 1u);
    req.remote_path = over.c_str();
    outcome o = call(req, way::get, kSshPrompt);
    EXPECT_EQ(o.c.result, COPY_ERR_FAILED);
    EXPECT_EQ(o.c.out, "Error: Command exceeds 2047 characters.\n");
    EXPECT_TRUE(o.runs.empty());
    // A staged file counts as sftp receives it, its name relative to the private directory
    // where sftp runs, whatever the destination's directory; a refusal makes nothing there.
    temp_dir flash;
    const std::string destination = flash.file("a.bin"), source = flash.file("source");
    write_file(source, "new");
    const std::size_t remote_size = 2047 - std::string("get /\"\" \"./a.bin\"").size();
    for (std::size_t size : {remote_size, remote_size + 1}) {
        const std::string remote = std::string(1, '/').append(size, 'r');
        req.remote_path = remote.c_str();
        req.local_path = destination.c_str();
        struct stat before;
        ASSERT_EQ(stat(flash.path().c_str(), &before), 0);
        outcome staged = call(req, way::get, std::string(kSshPrompt) + "copy " + source + " ./a.bin");
        struct stat after;
        ASSERT_EQ(stat(flash.path().c_str(), &after), 0);
        if (size == remote_size) {
            EXPECT_EQ(staged.c.result, 0) << staged.c.out;
            EXPECT_EQ(staged.runs.at(0).argv.back(), "\"./a.bin\"");
            EXPECT_EQ(read_file(destination), "new");
            continue;
        }
        EXPECT_EQ(staged.c.result, COPY_ERR_FAILED);
        EXPECT_TRUE(staged.runs.empty());
        EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
        EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec) << "the directory was written";
    }
    std::set<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(flash.path())) names.insert(e.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"a.bin", "source"}));
}

// The VRF name is a word of the namespace prefix only where the stock client runs behind it.
TEST_F(Sftp, VrfAsANamespaceWord) {
    without_vrf_contexts();
    const std::string character = "Error: Parameter holds a character it must not hold.\n";
    const std::string fits(255 - std::string("sudo ip netns exec ").size(), 'v'), over = fits + "v";
    const std::string fits_n = fits.substr(3), over_n = fits_n + "v";  // "sudo -n ip netns exec "
    struct {
        const char *name;
        way d;
        bool password, tool, netns;
        std::string vrf;
        int result;
        std::string out;
    } cases[] = {
        {"batch, use_netns, leading dash", way::get, false, false, true, "-x", COPY_ERR_FAILED, character},
        {"password put, stock client, slash", way::put, true, false, false, "a/b", COPY_ERR_FAILED, character},
        {"password put, platform tool: not a word", way::put, true, true, false, "-x", 0, ""},
        {"batch, use_netns, prefix at 255", way::put, false, false, true, fits, 0, "\n"},
        {"batch, use_netns, prefix over 255", way::put, false, false, true, over, COPY_ERR_FAILED,
         "Error: Command exceeds 255 characters.\n"},
        {"password put, prefix at 255", way::put, true, false, false, fits_n, 0, ""},
        {"password put, prefix over 255", way::put, true, false, false, over_n, COPY_ERR_FAILED,
         "Error: Command exceeds 255 characters.\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        platform_tool(c.tool);
        std::optional<held_password> pw;
        if (c.password) pw.emplace(kPassword);
        copy_request req = request(c.vrf.c_str());
        req.use_netns = c.netns;
        outcome o = call(req, c.d, c.password ? kSshPrompt : "");
        EXPECT_EQ(o.c.result, c.result);
        EXPECT_EQ(o.c.out, c.out);
        EXPECT_EQ(o.runs.size(), c.result == 0 ? 1u : 0u);
        if (c.result == 0 && !c.tool) {
            EXPECT_EQ(o.runs[0].argv[c.password ? 5 : 4], c.vrf);
        }
    }
}

TEST_F(Sftp, MissingTextsAndBadContext) {
    expect_each_missing_text_refused(request(), [&](const copy_request &req, way d) { return call(req, d); });
    for (auto *fn : {fetra_sftp_get, fetra_sftp_put}) {
        captured none = capture([&] { return fn(nullptr); });
        EXPECT_EQ(none.result, COPY_ERR_FAILED);
        EXPECT_EQ(none.out, "Error: Missing parameter.\n");
    }
    for (bool password : {false, true}) {
        std::optional<held_password> pw;
        if (password) pw.emplace(kPassword);
        outcome o = call(request("green"), way::put, kSshPrompt);
        EXPECT_EQ(o.c.result, COPY_ERR_FAILED);
        EXPECT_EQ(o.c.out, "");
        EXPECT_EQ(o.c.err, "sftp: bad context green\n");
        EXPECT_TRUE(o.runs.empty());
        EXPECT_EQ(std::getenv("QUEN_SSH_VRFID"), nullptr);
    }
}

TEST_F(Sftp, NothingIsLeftBehind) {
    platform_tool(true);
    struct {
        way d;
        bool password;
        std::string script;
    } cases[] = {
        {way::put, false, ""},       {way::get, false, "exit 1"},           {way::put, true, kSshPrompt},
        {way::get, true, kSshPrompt},   {way::put, true, kSshPrompt + kSshPrompt},   {way::get, true, kSshPrompt + "exit 1"},
        {way::put, true, "exit 3"},
    };
    for (const auto &c : cases) {
        std::optional<held_password> pw;
        if (c.password) pw.emplace(kPassword);
        expect_nothing_left_behind([&] { call(request(), c.d, c.script); }, c.script);
    }
}

} // namespace
