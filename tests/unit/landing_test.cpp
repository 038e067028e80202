// Downloads land whole or not at all: the new file beside the destination, what replaces what,
// and every transfer's download giving its client that file and putting it in place only on
// success.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "client_platform.h"
#include "core/landing.h"
#include "fetra.h"
#include "support.h"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> names_in(const std::string &dir) {
    std::vector<std::string> names;
    for (const auto &e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

int umask_now() {
    const mode_t m = umask(0);
    umask(m);
    return static_cast<int>(m);
}

int mode_of(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

TEST(Landing, WhatIsReplacedAndWhatIsWrittenInPlace) {
    temp_dir d;
    const std::string old_file = d.file("old.bin"), fresh = d.file("fresh.bin"), sub = d.file("sub");
    fs::create_directory(sub);
    write_file(old_file, "old", 0640);
    const std::string link = d.file("link");
    fs::create_symlink(old_file, link);
    const std::string locked_dir = d.file("locked");
    fs::create_directory(locked_dir);
    write_file(locked_dir + "/x.bin", "old");
    chmod(locked_dir.c_str(), 0555);
    const std::string read_only = d.file("ro.bin");
    write_file(read_only, "old", 0444);
    const bool root = geteuid() == 0;  // root may write anything: nothing is refused to it
    struct {
        const char *name;
        std::string destination, remote;
        bool staged;
        std::string lands_at;  // "" when written in place
    } cases[] = {
        {"an old regular file", old_file, "/img/a.bin", true, old_file},
        {"no file yet", fresh, "/img/a.bin", true, fresh},
        {"a directory: the remote name inside it", sub, "/img/a.bin", true, sub + "/a.bin"},
        {"a directory and a remote path with a trailing slash", sub + "/", "/img/b.bin/", true, sub + "/b.bin"},
        {"a recursive copy", old_file, "/img/a.bin", false, ""},
        {"a link", link, "/img/a.bin", true, ""},
        {"a device", "/dev/null", "/img/a.bin", true, ""},
        {"a directory where nothing can be made", locked_dir + "/x.bin", "/img/a.bin", true, root ? locked_dir + "/x.bin" : ""},
        {"a file the user may not write", read_only, "/img/a.bin", true, root ? read_only : ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fetra::landing l(c.destination.c_str(), c.remote.c_str(), c.staged);
        if (c.lands_at.empty()) {
            EXPECT_EQ(l.client_path(), c.destination);
            EXPECT_TRUE(l.land());
            continue;
        }
        EXPECT_EQ(l.destination(), c.lands_at);
        ASSERT_TRUE(is_staged_name(l.client_path(), c.lands_at)) << l.client_path();
        // Made as any new file would be.
        EXPECT_EQ(mode_of(l.client_path()), 0666 & ~umask_now());
        write_file(l.client_path(), "new", 0600);
        const int old_mode = mode_of(c.lands_at);
        ASSERT_TRUE(l.land());
        EXPECT_EQ(read_file(c.lands_at), "new");
        // A replaced file keeps its mode: a private one does not become readable.
        if (old_mode >= 0) {
            EXPECT_EQ(mode_of(c.lands_at), old_mode);
        }
    }
    chmod(locked_dir.c_str(), 0755);
    EXPECT_EQ(read_file("/dev/null"), "");
    EXPECT_TRUE(fs::is_symlink(link));
}

TEST(Landing, AnythingButALandingLeavesTheOldFileAlone) {
    temp_dir d;
    const std::string old_file = d.file("old.bin");
    write_file(old_file, "old");
    {
        fetra::landing l(old_file.c_str(), "/img/a.bin");
        write_file(l.client_path(), "partial");
    }
    {
        fetra::landing l(old_file.c_str(), "/img/a.bin");
        l.discard();
        EXPECT_TRUE(l.land()) << "nothing left to land";
    }
    {
        // The new file is gone (or is no file any more): the old one stays.
        fetra::landing l(old_file.c_str(), "/img/a.bin");
        const std::string staged = l.client_path();
        fs::remove(staged);
        fs::create_directory(staged);
        captured c = capture([&] { return l.land() ? 0 : 1; });
        EXPECT_EQ(c.result, 1);
        EXPECT_EQ(c.out, "Error: Unable to put the downloaded file in place.\n");
        fs::remove(staged);
    }
    EXPECT_EQ(read_file(old_file), "old");
    EXPECT_EQ(names_in(d.path()), std::vector<std::string>{"old.bin"});
}

// Every transfer's download of one file: the client is given the new file, and the destination
// becomes what it wrote only when it reported success.
class TransferLanding : public ::testing::Test, protected client_platform {
  protected:
    temp_dir flash;
    const std::string destination = flash.file("a.bin");

    void SetUp() override {
        write_file(table, kSshTable);
        for (const char *c : {"scp", "sftp", "curl", "sudo"}) install_fake(bin, c);
        for (const char *t : {"quen-tftp", "ftp"}) install_tool(t, true);
    }
};

TEST_F(TransferLanding, EveryDownloadPutsItsFileInPlaceOnlyOnSuccess) {
    struct {
        const char *name;
        protocol p;
        bool password;
    } cases[] = {
        {"tftp tool", protocol::tftp, false}, {"ftp tool", protocol::ftp, false},
        {"sftp batch", protocol::sftp, false}, {"sftp password", protocol::sftp, true},
        {"scp shell", protocol::scp, false},  {"scp password", protocol::scp, true},
        {"http", protocol::http, false},       {"https", protocol::https, false},
    };
    // An interrupt that the client takes for "go on" (it exits 0 after it, as sftp in batch mode
    // does) ends the call as a failure all the same; the dialogue keeps its own abort.
    enum end { success, failure, interrupted };
    for (const auto &c : cases) {
        for (end e : {success, failure, interrupted}) {
            SCOPED_TRACE(std::string(c.name) + (e == success ? ", success" : e == failure ? ", failure" : ", interrupted"));
            // The batch path's new file is named in the batch: the fake records what it read.
            std::optional<scoped_env> read_stdin;
            if (c.p == protocol::sftp && !c.password) read_stdin.emplace("FAKE_STDIN", "1");
            write_file(destination, "old", 0640);
            std::optional<held_password> pw;
            if (c.password) pw.emplace("pw-Xq7!tr");
            copy_request req = ssh_request();
            req.local_path = destination.c_str();
            req.remote_path = "/img/a.bin";
            std::string script = c.password ? kSshPrompt : "";
            if (e == failure) script += "exit 1";
            if (e == interrupted) script += "interrupt-caller\nsleep 50";
            outcome o = run([&] { return transfer(c.p, way::get, req); }, script);
            ASSERT_EQ(o.runs.size(), 1u) << o.c.out;
            // The new file's name in a word, or in the batch the client read (sftp's quoting keeps
            // the leading '/' outside its quotes).
            EXPECT_NE(o.record.find(flash.path().substr(1) + "/.a.bin."), std::string::npos) << o.record;
            EXPECT_EQ(o.c.result == 0, e == success) << o.c.out;
            if (e == interrupted && c.password) {
                EXPECT_EQ(o.c.result, -2);
                EXPECT_NE(o.c.out.find("Error: aborted by user\n"), std::string::npos) << o.c.out;
            } else if (e == interrupted) {
                const std::string said = "Error: Copy interrupted.\n";
                EXPECT_TRUE(o.c.out.size() >= said.size() && o.c.out.substr(o.c.out.size() - said.size()) == said) << o.c.out;
            }
            // The fake writes nothing: a landed file is the new, empty one, with the old mode.
            EXPECT_EQ(read_file(destination), e == success ? "" : "old");
            EXPECT_EQ(mode_of(destination), 0640);
            EXPECT_EQ(names_in(flash.path()), std::vector<std::string>{"a.bin"});
        }
    }
}

} // namespace
