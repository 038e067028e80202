// The FTP transfer against the fake client: the words of both clients in both directions, the
// traces, the refusals, the results and what a call leaves behind.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fetra.h"
#include "client_platform.h"
#include "left_behind.h"
#include "support.h"

using namespace testing_support;

namespace {

constexpr const char *kPassword = "pw;$x `7";
constexpr const char *kCheckRefusal = "Parameter contains one or more invalid characters ($%&!~`)(<>|)\n";

class Ftp : public ::testing::Test, protected client_platform {
  protected:
    std::string tool = tools + "/ftp", stock = dir.file("stock") + "/ftp";
    scoped_env stock_env{"FETRA_TEST_STOCK_FTP", stock};

    void SetUp() override {
        install_fake(bin, "sudo");
        install_fake(dir.file("stock"), "ftp");
        install_tool("ftp", true);
    }

    static copy_request request() {
        copy_request r = {};
        r.user = "alice";
        r.password = kPassword;
        r.server = "192.0.2.5";
        r.local_path = "/flash/a.bin";
        r.remote_path = "img/a.bin";
        r.vrf = "red";
        return r;
    }

    outcome call(const copy_request &req, way d, const std::string &script = "") {
        return run([&] { return transfer(protocol::ftp, d, req); }, script, {req.password ? req.password : ""});
    }
};

TEST_F(Ftp, ToolWordsInTheSixFormsOfEachDirection) {
    struct {
        const char *name;
        bool debug;
        const char *vrf;
        uint32_t ifindex;
        const char *flag, *debug_word, *vrf_word, *if_word;
    } cases[] = {
        {"no vrf", false, nullptr, 0, "-n", "0", "default", "0"},
        {"empty vrf, debug", true, "", 0, "-dn", "1", "default", "0"},
        {"vrf", false, "red", 0, "-n", "0", "red", "0"},
        {"vrf, debug", true, "red", 0, "-dn", "1", "red", "0"},
        {"interface wins over vrf", false, "red", 7, "-n", "0", "default", "7"},
        {"interface, debug", true, nullptr, 4294967295u, "-dn", "1", "default", "4294967295"},
    };
    for (way d : {way::get, way::put}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (d == way::get ? ", get" : ", put"));
            copy_request req = request();
            req.debug = c.debug;
            req.vrf = c.vrf;
            req.src_ifindex = c.ifindex;
            outcome o = call(req, d);
            EXPECT_EQ(o.c.result, 0);
            ASSERT_EQ(o.runs.size(), 1u);
            // Local before remote in both directions; the password last, as it was given.
            std::vector<std::string> words = {tool, d == way::put ? "1" : "0", "192.0.2.5", "alice", "/flash/a.bin",
                                              "img/a.bin", c.flag, c.debug_word, c.vrf_word, c.if_word};
            EXPECT_EQ(o.c.out, c.debug ? "command_str=" + joined(words) + "\n" : "");
            words.push_back(kPassword);
            EXPECT_EQ(o.runs[0].argv, words);
        }
    }
}

TEST_F(Ftp, StockClientWordsWithAndWithoutTheNamespace) {
    struct {
        const char *name;
        bool tool, netns, debug;
        std::vector<std::string> prefix;
    } cases[] = {
        {"use_netns with the tool present", true, true, true, {"sudo", "ip", "netns", "exec", "red"}},
        {"use_netns without the tool", false, true, false, {"sudo", "ip", "netns", "exec", "red"}},
        {"no tool, no namespace", false, false, true, {}},
        {"no tool, no namespace, no trace", false, false, false, {}},
    };
    for (way d : {way::get, way::put}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (d == way::get ? ", get" : ", put"));
            install_tool("ftp", c.tool);
            copy_request req = request();
            req.use_netns = c.netns;
            req.debug = c.debug;
            req.src_ifindex = 9;  // reaches neither the stock client nor its prefix
            outcome o = call(req, d);
            EXPECT_EQ(o.c.result, 0);
            ASSERT_EQ(o.runs.size(), 1u);
            std::vector<std::string> words = c.prefix;
            for (const char *w : {stock.c_str(), d == way::put ? "1" : "0", "192.0.2.5", "alice", "/flash/a.bin",
                                  "img/a.bin", c.debug ? "-dn" : "-n", c.debug ? "1" : "0", "0"})
                words.push_back(w);
            // The empty line comes first, with or without the trace.
            EXPECT_EQ(o.c.out, c.debug ? "\ncommand_str=" + joined(words) + "\n" : "\n");
            words.push_back(kPassword);
            EXPECT_EQ(o.runs[0].argv, words);
        }
    }
}

TEST_F(Ftp, TheCheckSeesTheToolsWordsButNotThePassword) {
    copy_request req = request();
    req.user = "al$ice";
    for (way d : {way::get, way::put}) {
        outcome o = call(req, d);
        EXPECT_EQ(o.c.result, -1);
        EXPECT_EQ(o.c.out, kCheckRefusal);
        EXPECT_TRUE(o.runs.empty()) << "nothing started";
    }
    // With the trace, the refusal follows the traced text.
    req.debug = true;
    outcome traced = call(req, way::put);
    EXPECT_EQ(traced.c.result, -1);
    EXPECT_EQ(traced.c.out, "command_str=" + tool + " 1 192.0.2.5 al$ice /flash/a.bin img/a.bin -dn 1 red 0\n" +
                                kCheckRefusal);

    // The stock client runs no check.
    req.use_netns = true;
    outcome o = call(req, way::get);
    EXPECT_EQ(o.c.result, 0);
    ASSERT_EQ(o.runs.size(), 1u);
    EXPECT_EQ(o.runs[0].argv[0], "sudo");
    EXPECT_EQ(o.runs[0].argv[8], "al$ice");
}

// The password is no word of the trace, and no other word shows its text either.
TEST_F(Ftp, TheTraceMasksThePasswordWhereverItStands) {
    copy_request req = request();
    req.password = "s3cret";
    req.user = "s3cret";
    req.remote_path = "img/s3cret.bin";
    req.debug = true;
    for (bool stock : {false, true}) {
        SCOPED_TRACE(stock ? "stock client" : "platform tool");
        req.use_netns = stock;
        outcome o = call(req, way::get);
        EXPECT_EQ(o.c.result, 0);
        ASSERT_EQ(o.runs.size(), 1u);
        EXPECT_EQ(o.runs[0].argv[stock ? 8 : 3], "s3cret") << "the client gets the value whole";
        EXPECT_NE(o.c.out.find(" ******** /flash/a.bin img/********.bin -dn 1 "), std::string::npos) << o.c.out;
    }
}

TEST_F(Ftp, NullTextsAreEmptyWordsAndRequiredOnesAreRefused) {
    copy_request req = request();
    req.user = nullptr;
    req.password = nullptr;
    req.vrf = nullptr;
    for (bool netns : {false, true}) {
        req.use_netns = netns;
        for (way d : {way::get, way::put}) {
            SCOPED_TRACE(std::string(netns ? "stock" : "tool") + (d == way::get ? ", get" : ", put"));
            outcome o = call(req, d);
            EXPECT_EQ(o.c.result, 0);
            ASSERT_EQ(o.runs.size(), 1u);
            const auto &argv = o.runs[0].argv;
            EXPECT_EQ(argv.back(), "") << "an empty password word";
            EXPECT_EQ(argv[argv.size() - (netns ? 7 : 8)], "") << "an empty user word";
            if (netns) {
                EXPECT_EQ(argv[4], "") << "an empty VRF word";
            }
        }
    }

    struct {
        const char *server, *local, *remote;
    } missing[] = {{nullptr, "/l", "r"}, {"h", nullptr, "r"}, {"h", "/l", nullptr}};
    for (const auto &m : missing) {
        copy_request r = request();
        r.server = m.server;
        r.local_path = m.local;
        r.remote_path = m.remote;
        for (bool netns : {false, true}) {
            r.use_netns = netns;
            outcome o = call(r, way::put);
            EXPECT_EQ(o.c.result, COPY_ERR_FAILED);
            EXPECT_EQ(o.c.out, "Error: Missing parameter.\n");
            EXPECT_TRUE(o.runs.empty());
        }
    }
    captured none = capture([] { return fetra_ftp_get(nullptr); });
    EXPECT_EQ(none.result, COPY_ERR_FAILED);
    EXPECT_EQ(none.out, "Error: Missing parameter.\n");
}

TEST_F(Ftp, ACommandOverItsLimitIsRefusedNotCut) {
    // The password counts: the whole text, password included, may hold 382 characters.
    copy_request req = request();
    req.vrf = nullptr;
    const std::string tool_text = tool + " 1 192.0.2.5 alice /flash/a.bin img/a.bin -n 0 default 0 ";
    const std::string stock_text = "sudo ip netns exec red " + stock + " 1 192.0.2.5 alice /flash/a.bin img/a.bin -n 0 0 ";
    struct {
        const char *name;
        bool netns;
        std::string fixed;
        int refused;
    } cases[] = {{"tool", false, tool_text, -1}, {"stock", true, stock_text, COPY_ERR_FAILED}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        req.use_netns = c.netns;
        req.vrf = c.netns ? "red" : nullptr;
        const std::string fits(382 - c.fixed.size(), 'p'), over(383 - c.fixed.size(), 'p');
        req.password = fits.c_str();
        outcome ok = call(req, way::put);
        EXPECT_EQ(ok.c.result, 0);
        ASSERT_EQ(ok.runs.size(), 1u);
        EXPECT_EQ(ok.runs[0].argv.back(), fits);

        req.password = over.c_str();
        outcome o = call(req, way::put);
        EXPECT_EQ(o.c.result, c.refused);
        EXPECT_EQ(o.c.out, std::string(c.netns ? "\n" : "") + "Error: Command exceeds 382 characters.\n");
        EXPECT_TRUE(o.runs.empty()) << "nothing ran, cut or whole";
    }

    // The namespace prefix has a limit of its own.
    const std::string long_vrf(256 - std::string("sudo ip netns exec ").size(), 'v');
    req.password = kPassword;
    req.vrf = long_vrf.c_str();
    req.use_netns = true;
    outcome o = call(req, way::get);
    EXPECT_EQ(o.c.result, COPY_ERR_FAILED);
    EXPECT_EQ(o.c.out, "Error: Command exceeds 255 characters.\n");
    EXPECT_TRUE(o.runs.empty());
}

TEST_F(Ftp, AVrfThatIpWouldTakeForAnOptionOrAPathIsRefused) {
    for (const char *vrf : {"-all", "../../proc/1/ns/net"}) {
        SCOPED_TRACE(vrf);
        copy_request req = request();
        req.vrf = vrf;
        req.use_netns = true;
        outcome o = call(req, way::get);
        EXPECT_EQ(o.c.result, COPY_ERR_FAILED);
        EXPECT_EQ(o.c.out, "Error: Parameter holds a character it must not hold.\n");
        EXPECT_TRUE(o.runs.empty());
        // On the tool path the VRF is the tool's word, not a path.
        req.use_netns = false;
        EXPECT_EQ(call(req, way::get).c.result, 0);
    }
}

TEST_F(Ftp, AFailedClientIsAFailedCopy) {
    const std::string unexecutable = dir.file("stock") + "/ftp";
    for (bool netns : {false, true}) {
        copy_request req = request();
        req.use_netns = netns;
        for (const char *script : {"print 530 Login incorrect.\\n\nexit 1", "signal 9"}) {
            SCOPED_TRACE(std::string(netns ? "stock: " : "tool: ") + script);
            outcome o = call(req, way::get, script);
            EXPECT_EQ(o.c.result, COPY_ERR_FAILED);
            ASSERT_EQ(o.runs.size(), 1u);
        }
    }
    // A stock client that cannot be executed.
    install_tool("ftp", false);
    chmod(stock.c_str(), 0644);
    copy_request req = request();
    EXPECT_EQ(call(req, way::put).c.result, COPY_ERR_FAILED);
}

// The clients answer a directory with its listing, and one that does not exist with nothing:
// either would replace the image. An upload may still name a directory.
TEST_F(Ftp, ADownloadOfNoFileIsRefusedBeforeAnythingRuns) {
    std::filesystem::create_directories(dir.file("dest"));
    const std::string old = dir.file("dest/old.bin");
    const auto names = [&] {
        std::vector<std::string> all;
        for (const auto &e : std::filesystem::directory_iterator(dir.file("dest"))) all.push_back(e.path().filename());
        return all;
    };
    for (bool netns : {false, true}) {
        for (const char *remote : {"", "/", "/dir/", "dir/", "/nosuch//"}) {
            SCOPED_TRACE(std::string(netns ? "stock: \"" : "tool: \"") + remote + "\"");
            write_file(old, "old image");
            copy_request req = request();
            req.use_netns = netns;
            req.remote_path = remote;
            req.local_path = old.c_str();
            req.debug = true;
            outcome o = call(req, way::get);
            EXPECT_EQ(o.c.result, netns ? COPY_ERR_FAILED : -1);
            EXPECT_EQ(o.c.out, "Error: Remote path names no file.\n");
            EXPECT_TRUE(o.runs.empty());
            EXPECT_EQ(read_file(old), "old image");
            EXPECT_EQ(names(), std::vector<std::string>{"old.bin"});
        }
    }
    copy_request req = request();
    req.remote_path = "dir/";
    EXPECT_EQ(call(req, way::put).runs.size(), 1u);
}

TEST_F(Ftp, RepeatedCallsLeaveNothingBehind) {
    copy_request ok = request(), refused = request(), stock_path = request();
    refused.user = "a|b";
    stock_path.use_netns = true;
    expect_nothing_left_behind([&] {
        with_alternating_ends(30, [&] {
            fetra_ftp_put(&ok);
            fetra_ftp_get(&stock_path);
            fetra_ftp_get(&refused);
        });
    });
}

} // namespace
