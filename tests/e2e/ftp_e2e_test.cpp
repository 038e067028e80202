// FTP against a real vsftpd in the lab's namespace, through the real client on libcurl: as the
// platform tool entering the namespace from its VRF word or bound to a source interface, and
// as the stock client under a real sudo ip netns exec. Every copy is checked byte for byte.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fetra.h"
#include "support.h"
#include "support/lab.h"
#include "support/lab_test.h"
#include "support/scoped_change.h"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

class FtpLab : public lab_test {
  protected:
    FtpLab() : lab_test(200) {}

    static void SetUpTestSuite() {
        lab_test::SetUpTestSuite();
        if (lab) lab->start_ftp();
    }

    std::string client = platform_bin() + "/ftp";
    std::optional<scoped_env> stock;
    std::string user, password, vrf;

    void SetUp() override {
        lab_test::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        env->use_table(lab->get("FTP_TABLE"));
        use_path("");
        stock.emplace("FETRA_TEST_STOCK_FTP", client);
        user = lab->get("USER");
        password = lab->password();
        vrf = lab->get("VRF");
    }

    void TearDown() override {
        lab_test::TearDown();
        if (!lab || !lab->ok()) return;
        EXPECT_EQ(read_file(lab->get("FTP_LOG")).find(password), std::string::npos) << "the server's log holds it";
        EXPECT_EQ(read_file(lab->get("FTP_OUT")).find(password), std::string::npos) << "the server's output holds it";
    }

    // The FTP client started with words and its standard error sent away; its pid, or -1.
    static pid_t start_quietly(const std::vector<std::string> &words) { return start_program(words, {2}); }

    // A traced request with the lab's password for the lab's file `remote` and the local file `name`.
    copy_request request(const std::string &remote, const std::string &name) override {
        copy_request r = lab_test::request(remote, name);
        r.password = kept.keep(password);
        return r;
    }

    captured get(const copy_request &req) { return copy(protocol::ftp, way::get, req); }
    captured put(const copy_request &req) { return copy(protocol::ftp, way::put, req); }

    // The round trip, and the download traced the client's dialogue with its password masked.
    void round_trip(const std::string &name, bool use_netns) {
        captured d;
        lab_test::round_trip(protocol::ftp, name, use_netns, &d);
        if (HasFatalFailure()) return;
        EXPECT_NE(d.out.find("---> PASS ********\n"), std::string::npos) << d.out;
        EXPECT_NE(d.out.find("230 Login successful."), std::string::npos) << d.out;
    }

    // The names in the local directory: nothing but what a test put there or fetched whole.
    std::vector<std::string> local_names() const {
        std::vector<std::string> names;
        for (const auto &e : fs::directory_iterator(local.path())) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_F(FtpLab, PlatformToolEntersTheNamespaceFromTheVrfWord) {
    round_trip("tool.bin", false);
    EXPECT_EQ(local_names(), (std::vector<std::string>{"tool.bin.down", "tool.bin.up"}));
}

TEST_F(FtpLab, StockClientRunsUnderSudoIpNetnsExec) {
    round_trip("stock.bin", true);
    // Without the tool and without use_netns, the stock client runs where fetra runs.
    use_platform_tools(false);
    inside_netns in(lab->get("NS"));
    copy_request req = request("stock.bin", "here.bin");
    captured c = get(req);
    ASSERT_EQ(c.result, 0) << c.out << c.err;
    EXPECT_TRUE(read_file(local.file("here.bin")) == read_file(lab->get("REMOTE") + "/stock.bin"));
}

TEST_F(FtpLab, IPv6AndARelativeRemotePath) {
    const std::string data = random_bytes(100000);
    lab->put_remote("six.bin", data);
    copy_request req = request("six.bin", "six.bin");
    req.server = "::1";
    req.remote_path = "six.bin";  // from the login directory, the user's home
    captured c = get(req);
    ASSERT_EQ(c.result, 0) << c.out << c.err;
    EXPECT_TRUE(read_file(local.file("six.bin")) == data);
}

TEST_F(FtpLab, DownloadBoundToTheSourceInterfaceByIndex) {
    const std::string data = random_bytes(kTenMiB);
    lab->put_remote("bound.bin", data);
    // fetra stays outside the namespace: the interface's routing context takes the tool there.
    copy_request req = request("bound.bin", "bound.bin");
    req.vrf = nullptr;
    const std::string lo = lab->get("FTP_LO_INDEX"), down = lab->get("FTP_DOWN_INDEX");
    req.src_ifindex = static_cast<uint32_t>(std::stoul(lo));
    captured c = get(req);
    ASSERT_EQ(c.result, 0) << c.out << c.err;
    EXPECT_NE(c.out.find(" default " + lo + "\n"), std::string::npos) << c.out;
    EXPECT_TRUE(read_file(local.file("bound.bin")) == data);

    // Bound to an interface that is down, the same download cannot connect at all.
    copy_request unreachable = request("bound.bin", "unreachable.bin");
    unreachable.src_ifindex = static_cast<uint32_t>(std::stoul(down));
    captured u = get(unreachable);
    EXPECT_EQ(u.result, COPY_ERR_FAILED);
    EXPECT_NE(u.err.find("ftp: download of"), std::string::npos) << u.err;
    EXPECT_EQ(local_names(), std::vector<std::string>{"bound.bin"});
}

TEST_F(FtpLab, WrongPasswordAndMissingFileFailAndLeaveNoPartialFile) {
    lab->put_remote("there.bin", random_bytes(1 << 20));
    write_file(local.file("kept.bin"), "the old content");
    const std::string wrong = "not-" + password;
    for (bool use_netns : {false, true}) {
        SCOPED_TRACE(use_netns ? "stock client" : "platform tool");
        copy_request refused = request("there.bin", "refused.bin");
        refused.password = wrong.c_str();
        refused.use_netns = use_netns;
        captured r = get(refused);
        EXPECT_EQ(r.result, COPY_ERR_FAILED);
        EXPECT_NE(r.err.find("the server refused the login"), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find(wrong), std::string::npos) << "the wrong password was shown";

        copy_request missing = request("not-there.bin", "kept.bin");
        missing.use_netns = use_netns;
        captured m = get(missing);
        EXPECT_EQ(m.result, COPY_ERR_FAILED);
        EXPECT_NE(m.err.find("no such file on the server"), std::string::npos) << m.err;
        EXPECT_EQ(read_file(local.file("kept.bin")), "the old content") << "a failed download replaced the file";

        copy_request upload = request("no-such-dir/x.bin", "kept.bin");
        upload.use_netns = use_netns;
        EXPECT_EQ(put(upload).result, COPY_ERR_FAILED);
        EXPECT_EQ(local_names(), std::vector<std::string>{"kept.bin"});
    }
}

// The clients answer a directory with its listing, and one that does not exist with nothing:
// such a download is refused before anything runs, and the old file stays.
TEST_F(FtpLab, ADownloadOfADirectoryOrOfNothingIsRefused) {
    fs::create_directories(remote("dir"));
    lab->put_remote("dir/in.bin", "a file in it");
    write_file(local.file("kept.bin"), "the old content");
    const std::size_t logged = read_file(lab->get("FTP_LOG")).size();
    for (bool use_netns : {false, true}) {
        for (const std::string &path : {remote("dir/"), remote("nosuch/"), std::string()}) {
            SCOPED_TRACE(std::string(use_netns ? "stock client, \"" : "platform tool, \"") + path + "\"");
            copy_request req = request("", "kept.bin");
            req.remote_path = kept.keep(path);
            req.use_netns = use_netns;
            captured c = get(req);
            EXPECT_EQ(c.result, use_netns ? COPY_ERR_FAILED : -1);
            EXPECT_EQ(c.out, "Error: Remote path names no file.\n");
            EXPECT_EQ(read_file(local.file("kept.bin")), "the old content");
            EXPECT_EQ(local_names(), std::vector<std::string>{"kept.bin"});
        }
    }
    EXPECT_EQ(read_file(lab->get("FTP_LOG")).size(), logged) << "the server was asked";
}

// A transfer whose packets stop arriving mid-copy ends as a failure within the bound of every
// other client, and leaves the old file alone.
TEST_F(FtpLab, ATransferFrozenMidCopyEndsWithinTheBound) {
    lab->put_remote("frozen.bin", random_bytes(kTenMiB));
    write_file(local.file("kept.bin"), "the old content");
    slowed_link net(lab->get("NS"), kSlowLink);
    ASSERT_TRUE(net.ok());
    copy_request req = request("frozen.bin", "kept.bin");
    req.debug = false;
    std::thread freezer([&] {
        std::this_thread::sleep_for(std::chrono::seconds(2));
        EXPECT_TRUE(net.reshape(kFrozenLink));
    });
    const auto start = std::chrono::steady_clock::now();
    captured c = get(req);
    const auto took = std::chrono::steady_clock::now() - start;
    freezer.join();
    std::printf("frozen FTP download ended after %.1f s\n", std::chrono::duration<double>(took).count());
    EXPECT_LT(took, std::chrono::seconds(120));
    EXPECT_EQ(c.result, COPY_ERR_FAILED);
    EXPECT_NE(c.err.find("ftp: download of"), std::string::npos) << c.err;
    EXPECT_EQ(read_file(local.file("kept.bin")), "the old content");
    EXPECT_EQ(local_names(), std::vector<std::string>{"kept.bin"});
}

TEST_F(FtpLab, NamesThatAUrlOrAShellWouldReadAreCopiedAsGiven) {
    // The stock path runs no check, so these reach the client; it asks the server for exactly
    // that name, whatever a URL would make of '#', '%', '?' or a blank.
    const std::string name = "odd name #%41;$?.bin", data = random_bytes(70000);
    write_file(local.file("odd.up"), data);
    copy_request up = request(name, "odd.up");
    up.use_netns = true;
    captured u = put(up);
    ASSERT_EQ(u.result, 0) << u.out << u.err;
    EXPECT_TRUE(read_file(lab->get("REMOTE") + "/" + name) == data);
    copy_request down = request(name, "odd name #%41.down");
    down.use_netns = true;
    captured d = get(down);
    ASSERT_EQ(d.result, 0) << d.out << d.err;
    EXPECT_TRUE(read_file(local.file("odd name #%41.down")) == data);
}

// The client wipes the password from its argument vector first thing: anyone may read the
// process list. The server delays its answer to a refused login, so the client is still there
// to be looked at for a good while.
TEST_F(FtpLab, PasswordLeavesTheProcessListWithinTheFirstMilliseconds) {
    const std::string secret = "Sec-" + std::to_string(getpid()) + "-wrong";
    const std::string dest = local.file("never.bin"), remote = lab->get("REMOTE") + "/none.bin";
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = start_quietly({client, "0", "127.0.0.1", user, dest, remote, "-n", "0", vrf, "0", secret});
    ASSERT_GT(pid, 0);

    const std::string cmdline = "/proc/" + std::to_string(pid) + "/cmdline";
    std::chrono::duration<double, std::milli> last_seen{0};
    int looks = 0, seen_after_gone = 0;
    bool gone = false, seen = false;
    while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(500) && looks < 100000) {
        ++looks;
        const std::string text = read_file(cmdline);
        if (text.find(secret) != std::string::npos) {
            last_seen = std::chrono::steady_clock::now() - start;
            seen = true;
            if (gone) ++seen_after_gone;
        } else if (text.find("127.0.0.1") != std::string::npos) {
            gone = true;  // the client's own entry, without the password
        }
    }
    const bool still_running = waitpid(pid, nullptr, WNOHANG) == 0;
    int status = 0;
    if (still_running) kill(pid, SIGTERM);
    waitpid(pid, &status, 0);
    if (seen) std::printf("password last seen in the process list %.2f ms after the spawn (%d looks)\n", last_seen.count(), looks);
    else std::printf("password never seen in the process list (%d looks from the spawn on)\n", looks);
    EXPECT_TRUE(still_running) << "the client ended before it could be looked at";
    EXPECT_TRUE(gone) << "the client's entry never lost the password";
    EXPECT_EQ(seen_after_gone, 0);
    EXPECT_LT(last_seen.count(), 20.0);
    EXPECT_FALSE(exists(dest));
}

// A download that the user interrupts leaves neither the file nor its new one: the server keeps a
// refused login waiting long enough to interrupt the client while it holds the new file, which
// has no name in the directory (an unnamed file, seen only among the client's descriptors).
TEST_F(FtpLab, AnInterruptedDownloadLeavesNoFileBehind) {
    std::string wrong = "not-" + password;
    const std::string dest = local.file("cut.bin"), remote = lab->get("REMOTE") + "/none.bin";
    const pid_t pid = start_quietly({client, "0", "127.0.0.1", user, dest, remote, "-n", "0", vrf, "0", wrong});
    ASSERT_GT(pid, 0);

    bool temporary = false;
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    for (int i = 0; i < 200 && !temporary; ++i) {
        std::error_code ignored;
        for (const auto &e : fs::directory_iterator(fds, ignored)) {
            const std::string target = fs::read_symlink(e.path(), ignored).string();
            temporary = temporary || target.rfind(local.path() + "/", 0) == 0;
        }
        if (!temporary) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(local_names(), std::vector<std::string>{}) << "the new file has a name while it is written";
    kill(pid, SIGINT);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(temporary) << "the temporary file never showed";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << "status " << status;
    EXPECT_EQ(local_names(), std::vector<std::string>{});
}

} // namespace
