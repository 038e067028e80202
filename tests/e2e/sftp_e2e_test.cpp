// SFTP against a real OpenSSH server in the lab's namespace: real sftp, real password prompts,
// real host questions, real sudo ip netns exec. Every copy is checked byte for byte.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fetra.h"
#include "support.h"
#include "support/lab.h"
#include "support/lab_test.h"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

class SftpLab : public lab_test {
  protected:
    SftpLab() : lab_test(180) {}

    void TearDown() override {
        lab_test::TearDown();
        if (!lab || !lab->ok()) return;
        const std::string pid = std::to_string(getpid());
        EXPECT_FALSE(exists("/tmp/batchfile." + pid)) << "the batch file was left behind";
        EXPECT_FALSE(exists("/tmp/scp." + pid + ".log")) << "the dialogue's log was left behind";
        expect_clients_gone_and_state_kept();
    }

    captured copy(way d, const copy_request &req) { return lab_test::copy(protocol::sftp, d, req); }
};

TEST_F(SftpLab, PasswordPathThroughThePlatformToolAnswersTheHostQuestion) {
    held_password pw(lab->password());
    ASSERT_FALSE(host_known());
    const char *before = std::getenv("QUEN_SSH_VRFID");
    const std::optional<std::string> published_before = before ? std::optional<std::string>(before) : std::nullopt;
    round_trip(protocol::sftp, "platform.bin", false);
    EXPECT_TRUE(host_known()) << "the host question was answered and the key kept";
    // The platform client found the lab's namespace by the context the call published for it;
    // the call's context lasts the call.
    const char *after = std::getenv("QUEN_SSH_VRFID");
    EXPECT_EQ(after ? std::optional<std::string>(after) : std::nullopt, published_before);
}

// The upload starts "sudo -n ip netns exec VRF sftp"; the download "sftp" alone, so this caller
// sits in the namespace, as the shell would. The lab's sudo keeps PATH, and with it the lab's
// sftp that logs in by password only.
TEST_F(SftpLab, PasswordPathThroughTheStockClient) {
    held_password pw(lab->password());
    use_platform_tools(false);
    use_path(lab->get("SUDO_BIN") + ":" + lab->get("BIN"));
    inside_netns in(lab->get("NS"));
    round_trip(protocol::sftp, "stock.bin", false);
    EXPECT_TRUE(host_known());
}

// Real sudo resets PATH: the stock sftp runs with the namespace's client settings (key login).
TEST_F(SftpLab, BatchPathThroughSudoIpNetnsExecWithKeyLogin) {
    round_trip(protocol::sftp, "batch.bin", true);
}

TEST_F(SftpLab, RecursiveBatchDownloadArrivesWhole) { recursive_download(protocol::sftp); }

// Names that sftp's command language would split, end early, unescape or glob, copied both ways
// on both paths; decoys that a glob would also match stay as they are, and nothing else arrives.
TEST_F(SftpLab, HardNamesCopyLiterallyBothWaysOnBothPaths) {
    const std::vector<std::string> names = {
        "blank 'single' \"double\"", "back\\slash", "trail\\", "star*", "q?mark", "br[ack]et", "#hash", "caf\xc3\xa9 \xe2\x82\xac",
    };
    const std::vector<std::string> decoys = {"starX", "star", "qXmark", "bket", "back", "trail"};
    const std::string src = local.file("src"), down = local.file("down");
    fs::create_directories(src);
    fs::create_directories(down);
    for (const auto &d : decoys) {
        write_file(src + "/" + d, "decoy");
        lab->put_remote("src/" + d, "decoy");
    }
    for (const auto &n : names) lab->put_remote("src/" + n, "remote " + n);
    for (const std::string dir : {"up-password", "up-batch"}) {
        fs::create_directories(remote(dir));
        lab->give_to_user(remote(dir));
    }
    for (const auto &n : names) write_file(src + "/" + n, "local " + n);

    for (bool password : {true, false}) {
        SCOPED_TRACE(password ? "password path" : "batch path");
        std::optional<held_password> pw;
        if (password) pw.emplace(lab->password());
        const std::string tag = password ? "password" : "batch";
        fs::create_directories(down + "/" + tag);
        for (const auto &n : names) {
            copy_request up = request("up-" + tag + "/" + n, "src/" + n);
            up.use_netns = !password;
            captured u = copy(way::put, up);
            EXPECT_EQ(u.result, 0) << n << "\n" << u.out << u.err;
            EXPECT_EQ(read_file(remote("up-" + tag + "/" + n)), "local " + n) << n;

            copy_request get = request("src/" + n, "down/" + tag + "/" + n);
            get.use_netns = !password;
            captured g = copy(way::get, get);
            EXPECT_EQ(g.result, 0) << n << "\n" << g.out << g.err;
            EXPECT_EQ(read_file(down + "/" + tag + "/" + n), "remote " + n) << n;
        }
        auto count = [](const std::string &dir) {
            std::size_t n = 0;
            for (const auto &e : fs::directory_iterator(dir)) n += e.is_regular_file() ? 1 : 0;
            return n;
        };
        EXPECT_EQ(count(remote("up-" + tag)), names.size());
        EXPECT_EQ(count(down + "/" + tag), names.size());
    }
    for (const auto &d : decoys) {
        EXPECT_EQ(read_file(src + "/" + d), "decoy") << d;
        EXPECT_EQ(read_file(remote("src/" + d)), "decoy") << d;
    }
}

TEST_F(SftpLab, IPv6ServerInBrackets) {
    held_password pw(lab->password());
    const std::string data = random_bytes(200000);
    lab->put_remote("six.bin", data);
    copy_request req = request("six.bin", "six.bin");
    req.server = "::1";
    captured c = copy(way::get, req);
    ASSERT_EQ(c.result, 0) << c.out << c.err;
    EXPECT_NE(c.out.find("@[::1]:/"), std::string::npos);
    EXPECT_TRUE(read_file(local.file("six.bin")) == data);
}

TEST_F(SftpLab, WrongPasswordGivesMinusTwoAndLeavesNoClient) {
    const std::string wrong = "not-" + lab->password();
    held_password pw(wrong);
    lab->put_remote("w.bin", "data");
    write_file(local.file("u.bin"), "data");
    for (way d : {way::get, way::put}) {
        copy_request req = d == way::get ? request("w.bin", "w.bin")
                                         : request("u.bin", "u.bin");
        captured c = copy(d, req);
        EXPECT_EQ(c.result, -2);
        EXPECT_NE(c.out.find("\nError: wrong password\n"), std::string::npos) << c.out;
        EXPECT_EQ(c.out.find(wrong), std::string::npos);
        EXPECT_TRUE(no_process_mentions(lab->get("KNOWN_HOSTS"), std::chrono::seconds(5))) << "a client is still running";
    }
    EXPECT_FALSE(exists(local.file("w.bin")));
    EXPECT_FALSE(exists(remote("u.bin")));
}

TEST_F(SftpLab, MissingRemoteFileFailsWithTheClientsMessage) {
    const std::string missing = remote("never-there.bin");
    {
        held_password pw(lab->password());
        captured c = copy(way::get, request("never-there.bin", "n1.bin"));
        EXPECT_EQ(c.result, 1);
        EXPECT_NE(c.out.find("File \"" + missing + "\" not found."), std::string::npos) << c.out;
    }
    copy_request req = request("never-there.bin", "n2.bin");
    req.use_netns = true;
    captured c = copy(way::get, req);
    EXPECT_EQ(c.result, COPY_ERR_FAILED);
    EXPECT_NE((c.out + c.err).find("File \"" + missing + "\" not found."), std::string::npos) << c.out << c.err;
    EXPECT_FALSE(exists(local.file("n1.bin")));
    EXPECT_FALSE(exists(local.file("n2.bin")));
}

TEST_F(SftpLab, PlantedBatchFileLinkLeavesItsTargetUntouched) {
    held_password pw(lab->password());
    const std::string victim = local.file("victim"), bf = "/tmp/batchfile." + std::to_string(getpid());
    write_file(victim, "put /etc/shadow stolen\n");
    ASSERT_EQ(symlink(victim.c_str(), bf.c_str()), 0);
    const std::string data = random_bytes(100000);
    write_file(local.file("l.bin"), data);
    captured c = copy(way::put, request("l.bin", "l.bin"));
    ASSERT_EQ(c.result, 0) << c.out << c.err;
    EXPECT_TRUE(read_file(remote("l.bin")) == data);
    EXPECT_EQ(read_file(victim), "put /etc/shadow stolen\n");
    EXPECT_FALSE(exists(remote("stolen")));
}

} // namespace
