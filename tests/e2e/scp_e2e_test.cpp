// SCP against a real OpenSSH server in the lab's namespace: real scp, real password prompts,
// real host questions, real sudo ip netns exec. Every copy is checked byte for byte.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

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

// Sends whole copies through lab_test's copy with the scp protocol and judges each by its result
// code, its printed text and the files at both ends. The path a copy takes depends on what is set
// up before the call: a held_password in scope, the request's use_netns flag, and the tools picked
// by use_path or use_platform_tools. So the order in each test matters: files first, then the
// password and tools, then the request and the copy. Refusals are also checked for what must not
// be there afterwards, such as a file, a running client or a connection.
class ScpLab : public lab_test {
  protected:
    ScpLab() : lab_test(120) {}

    // The compaction test alone passes a context; the other downloads leave it null.
    captured get(const copy_request &req, const compact_context *ctx = nullptr) {
        return copy(protocol::scp, way::get, req, ctx);
    }
    captured put(const copy_request &req) { return copy(protocol::scp, way::put, req); }
};

TEST_F(ScpLab, PasswordPathThroughThePlatformClientAnswersTheHostQuestion) {
    held_password pw(lab->password());
    // The key must be unknown at the start, or the client would ask nothing and the host_known()
    // check after the copy would prove nothing.
    ASSERT_FALSE(host_known());
    const char *before = std::getenv("QUEN_SSH_VRFID");
    // Copied into a string because getenv's pointer may go stale once the environment changes. An
    // unset variable becomes nullopt, so unset and empty stay distinct in the last comparison.
    const std::optional<std::string> published_before = before ? std::optional<std::string>(before) : std::nullopt;
    round_trip(protocol::scp, "platform.bin", false);
    EXPECT_TRUE(host_known()) << "the host question was answered and the key kept";
    // The platform client found the lab's namespace by the context the call published for it;
    // the call's context lasts the call.
    const char *after = std::getenv("QUEN_SSH_VRFID");
    EXPECT_EQ(after ? std::optional<std::string>(after) : std::nullopt, published_before);
}

TEST_F(ScpLab, PasswordPathThroughTheStockClientFromInsideTheNamespace) {
    held_password pw(lab->password());
    use_platform_tools(false);
    inside_netns in(lab->get("NS"));
    // The password path never adds the namespace words: with them, sudo would drop the lab's
    // scp from PATH and the copy would not log in by password.
    round_trip(protocol::scp, "stock.bin", true);
    EXPECT_TRUE(host_known());
}

TEST_F(ScpLab, ShellPathThroughSudoIpNetnsExecWithKeyLogin) {
    // No held_password here: the login rests on the key.
    round_trip(protocol::scp, "shell.bin", true);
}

TEST_F(ScpLab, RecursiveDownloadOnTheShellPathArrivesWhole) { recursive_download(protocol::scp); }

TEST_F(ScpLab, IPv6ServerInBrackets) {
    held_password pw(lab->password());
    const std::string data = random_bytes(200000);
    lab->put_remote("six.bin", data);
    copy_request req = request("six.bin", "six.bin");
    // Given bare: the "@[::1]:" expected below shows that the brackets are added on the way to
    // scp, which would otherwise end the host at the first ':'.
    req.server = "::1";
    captured c = get(req);
    ASSERT_EQ(c.result, 0) << c.out << c.err;
    EXPECT_NE(c.out.find("@[::1]:"), std::string::npos);
    // Compared inside EXPECT_TRUE so that a mismatch does not print 200000 random bytes.
    EXPECT_TRUE(read_file(local.file("six.bin")) == data);
}

TEST_F(ScpLab, WrongPasswordLeavesNoClient) {
    // The prefix makes it differ from the real password whatever that is, and the same string is
    // then searched for in the output.
    const std::string wrong = "not-" + lab->password();
    held_password pw(wrong);
    lab->put_remote("w.bin", "data");
    // Taken after the setup, so a difference from the later snapshot comes from the copy.
    process_state before = snapshot();
    captured c = get(request("w.bin", "w.bin"));
    EXPECT_EQ(c.result, -2);
    EXPECT_NE(c.out.find("\nError: wrong password\n"), std::string::npos) << c.out;
    EXPECT_EQ(c.out.find(wrong), std::string::npos);
    // Comes before the second snapshot: a client still on its way out could otherwise show up
    // there as a difference.
    EXPECT_TRUE(no_process_mentions(lab->get("KNOWN_HOSTS"), std::chrono::seconds(5))) << "a client is still running";
    process_state after = snapshot();
    EXPECT_TRUE(before == after) << describe_difference(before, after);
    EXPECT_FALSE(exists(local.file("w.bin")));
}

// A recursive upload answers the password prompt like every other request that holds one: its
// client never asks at a terminal (there is none here).
TEST_F(ScpLab, RecursiveUploadWithAHeldPasswordArrivesWhole) {
    const std::vector<std::string> files = {"a.txt", "sub/b.bin", "sub/with blank"};
    std::vector<std::string> contents;
    for (const std::string &f : files) {
        fs::create_directories(fs::path(local.file("tree/" + f)).parent_path());
        // The size is computed before push_back grows the vector: 1000, 91000 and 181000 bytes.
        // Distinct contents also expose files stored under each other's names.
        contents.push_back(random_bytes(1000 + contents.size() * 90000));
        write_file(local.file("tree/" + f), contents.back());
    }
    {
        // The inner scope ends the right password's hold before the wrong one is held below.
        held_password pw(lab->password());
        copy_request req = request("uptree", "tree");
        req.recursive = true;
        captured c = put(req);
        ASSERT_EQ(c.result, 0) << c.out << c.err;
        EXPECT_NE(c.out.find("Password:********"), std::string::npos) << c.out;
        // The test never creates uptree, so scp -r makes it the copy of tree itself:
        // tree/sub/b.bin lands at uptree/sub/b.bin, with no "tree" level between.
        for (std::size_t i = 0; i < files.size(); ++i)
            EXPECT_TRUE(read_file(remote("uptree/" + files[i])) == contents[i]) << files[i];
    }
    const std::string wrong = "not-" + lab->password();
    held_password pw(wrong);
    // A fresh name, since uptree exists by now and could not show whether the failed upload stored
    // anything.
    copy_request req = request("uptree2", "tree");
    req.recursive = true;
    captured c = put(req);
    EXPECT_EQ(c.result, -2);
    EXPECT_NE(c.out.find("\nError: wrong password\n"), std::string::npos) << c.out;
    EXPECT_EQ(c.out.find(wrong), std::string::npos);
    EXPECT_FALSE(exists(remote("uptree2")));
    EXPECT_TRUE(no_process_mentions(lab->get("KNOWN_HOSTS"), std::chrono::seconds(5))) << "a client is still running";
}

TEST_F(ScpLab, NoServerListeningIsConnectionRefused) {
    held_password pw(lab->password());
    copy_request req = request("x.bin", "x.bin");
    req.server = "127.0.0.2";  // in the lab's namespace, but sshd listens on 127.0.0.1 only
    captured c = get(req);
    EXPECT_EQ(c.result, -1);
    EXPECT_NE(c.out.find("\nError: connection refused\n"), std::string::npos) << c.out;
}

TEST_F(ScpLab, MissingRemoteFileIsNoSuchFile) {
    held_password pw(lab->password());
    captured c = get(request("never-there.bin", "n.bin"));
    // The same -1 as for a refused connection; the printed message tells the two apart.
    EXPECT_EQ(c.result, -1);
    EXPECT_NE(c.out.find("\nError: no such file\n"), std::string::npos) << c.out;
}

// scp's progress meter names the file: "passwords.txt" is shown, not taken for a second prompt.
TEST_F(ScpLab, FileNamedPasswordsCopies) {
    held_password pw(lab->password());
    const std::string data = random_bytes(300000);
    lab->put_remote("passwords.txt", data);
    captured c = get(request("passwords.txt", "passwords.txt"));
    ASSERT_EQ(c.result, 0) << c.out;
    EXPECT_NE(c.out.find("passwords.txt"), std::string::npos) << "the progress was relayed";
    EXPECT_TRUE(read_file(local.file("passwords.txt")) == data);

    // The upload's source is the file just downloaded, so the asserts above must hold first.
    copy_request up = request("up/passwords.txt", "passwords.txt");
    fs::create_directories(lab->get("REMOTE") + "/up");
    // The test's own process made the directory; the login user must get it before the upload can
    // create a file in it.
    lab->give_to_user(lab->get("REMOTE") + "/up");
    captured u = put(up);
    ASSERT_EQ(u.result, 0) << u.out;
    EXPECT_TRUE(read_file(lab->get("REMOTE") + "/up/passwords.txt") == data);
}

// The server's banner names the password; only the prompt after it gets it.
TEST_F(ScpLab, BannerNamingThePasswordIsNoPrompt) {
    held_password pw(lab->password());
    const std::string data = random_bytes(200000);
    lab->put_remote("banner.bin", data);
    copy_request req = request("banner.bin", "banner.bin");
    // A named string, because the request takes only the pointer and the characters must live
    // until the copy is done.
    const std::string server = lab->get("BANNER_SERVER");
    req.server = server.c_str();
    captured c = get(req);
    ASSERT_EQ(c.result, 0) << c.out;
    EXPECT_TRUE(read_file(local.file("banner.bin")) == data);
}

// scp would split "U@127.0.0.4:@127.0.0.1:/path" at its first ':' and log in at 127.0.0.4 with
// the password; nothing may even connect there.
TEST_F(ScpLab, UserNamingAnotherHostIsRefusedAndNothingConnects) {
    int listener;
    {
        // A socket stays in the namespace where it was created, so the listener keeps its place
        // there after this scope ends and the copies start from outside.
        inside_netns in(lab->get("NS"));
        // Non-blocking, so that the accept at the end returns at once when nobody connected
        // instead of hanging the test; close-on-exec keeps the socket out of the clients.
        listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ASSERT_GE(listener, 0);
        sockaddr_in at = {};
        at.sin_family = AF_INET;
        at.sin_port = htons(22);
        inet_pton(AF_INET, "127.0.0.4", &at.sin_addr);
        int one = 1;
        setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&at), sizeof at), 0);
        // The kernel completes connections into this queue without an accept, so one made during
        // any of the four copies is still found at the end.
        ASSERT_EQ(listen(listener, 8), 0);
    }
    lab->put_remote("u.bin", "data");
    for (bool password : {true, false}) {
        std::optional<held_password> pw;
        if (password) pw.emplace(lab->password());
        for (bool upload : {false, true}) {
            copy_request req = request("u.bin", upload ? "u.up" : "u.bin");
            if (upload) write_file(local.file("u.up"), "up");
            req.user = "U@127.0.0.4:";
            req.use_netns = true;
            captured c = upload ? put(req) : get(req);
            // Without a password both directions give COPY_ERR_NO_SHELL; with one, the upload
            // gives -1 and the download COPY_ERR_FAILED.
            EXPECT_EQ(c.result, password ? (upload ? -1 : COPY_ERR_FAILED) : COPY_ERR_NO_SHELL);
            // Compares from "Error:" to the end, so nothing may follow the message. If it is
            // absent, find returns npos and substr throws, which fails the test too.
            EXPECT_EQ(c.out.substr(c.out.find("Error:")), "Error: Parameter holds a character it must not hold.\n");
        }
    }
    EXPECT_LT(accept(listener, nullptr, nullptr), 0) << "a client connected to the other host";
    close(listener);
    EXPECT_FALSE(exists(local.file("u.bin")));
}

TEST_F(ScpLab, ChangedHostKeyIsNeverAccepted) {
    lab->put_remote("k.bin", "data");
    const std::string changed = read_file(lab->get("CHANGED_KNOWN_HOSTS"));
    write_file(lab->get("KNOWN_HOSTS"), changed, 0600);
    // Both files get the changed key, so that the password copy and the key-login copy each meet
    // it.
    write_file(lab->get("KEY_KNOWN_HOSTS"), changed, 0600);
    {
        held_password pw(lab->password());
        captured c = get(request("k.bin", "k1.bin"));
        EXPECT_NE(c.result, 0);
        EXPECT_NE(c.out.find("Host key verification failed."), std::string::npos) << c.out;
    }
    // The password's scope has ended, so this request takes the shell path.
    copy_request shell = request("k.bin", "k2.bin");
    shell.use_netns = true;
    captured s = get(shell);
    EXPECT_EQ(s.result, COPY_ERR_FAILED);
    EXPECT_FALSE(exists(local.file("k1.bin")));
    EXPECT_FALSE(exists(local.file("k2.bin")));
    // Equal bytes mean that the client neither replaced the changed key nor added another beside
    // it.
    EXPECT_EQ(read_file(lab->get("KNOWN_HOSTS")), changed);
    EXPECT_EQ(read_file(lab->get("KEY_KNOWN_HOSTS")), changed);
}

TEST_F(ScpLab, OptionInjectionAndOverlongLinesRunNothing) {
    const std::string victim = local.file("proxy-ran");
    // The user comes first in scp's "user@host:path" operand, so a leading '-' would turn the
    // whole operand into an ssh option; the marker file would then show that the command ran.
    const std::string proxy = "-oProxyCommand=touch " + victim;
    lab->put_remote("i.bin", "data");
    for (bool password : {false, true}) {
        std::optional<held_password> pw;
        if (password) pw.emplace(lab->password());
        copy_request req = request("i.bin", "i.bin");
        req.user = proxy.c_str();
        captured c = put(req);
        EXPECT_EQ(c.result, password ? -1 : COPY_ERR_NO_SHELL);
        EXPECT_EQ(c.out.substr(c.out.find("Error:")), "Error: Parameter must not begin with '-'.\n");
    }
    // 520 characters pass the 511 limit on their own, whatever else the line holds.
    const std::string deep = std::string(520, 'd');
    copy_request req = request(deep, "i.bin");
    req.use_netns = true;
    captured c = get(req);
    EXPECT_EQ(c.result, COPY_ERR_NO_SHELL);
    EXPECT_NE(c.out.find("Error: Command exceeds 511 characters.\n"), std::string::npos);
    EXPECT_FALSE(exists(victim));
    EXPECT_FALSE(exists(local.file("i.bin")));
}

// The compaction tool under sudo fetches the image itself in the published context. The lab's
// sudo keeps the table and PATH, which the real one resets.
TEST_F(ScpLab, CompactionFetchesTheImage) {
    // The lab's sudo directory comes first so that its sudo is found before any other on PATH.
    use_path(lab->get("SUDO_BIN") + ":" + lab->get("KEY_BIN"));
    const std::string data = random_bytes(1 << 20);
    lab->put_remote("image.bin", data);
    copy_request req = request("image.bin", "image.bin");
    req.compact = true;
    compact_context ctx = {nullptr, "shrink"};
    captured c = get(req, &ctx);
    ASSERT_EQ(c.result, 0) << c.out << c.err;
    EXPECT_TRUE(read_file(local.file("image.bin")) == data);

    // Set only after the good copy. The forced status 4 must come back as COPY_ERR_FAILED with the
    // "already compacted" text.
    scoped_env forced("FETRA_COMPACTOR_EXIT", "4");
    captured f = get(req, &ctx);
    EXPECT_EQ(f.result, COPY_ERR_FAILED);
    EXPECT_NE(f.out.find("Scp Compact of " + std::string(req.local_path) + " failed\nImage is already compacted.\n"), std::string::npos)
        << f.out;
}

} // namespace
