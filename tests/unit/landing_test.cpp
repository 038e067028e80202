// Downloads land whole or not at all: the private directory beside the destination, what
// replaces what, what is left of others, and every transfer's download giving its client its
// file there and putting it in place, flushed, only on success.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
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

int mode_of_fd(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// What the client would do: create the file in its working directory, the private one.
void client_writes(const fetra::landing &l, const std::string &bytes) {
    ASSERT_GE(l.directory_fd(), 0);
    const std::string name = l.client_word().substr(2);
    const int fd = openat(l.directory_fd(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
    ASSERT_GE(fd, 0) << name;
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fd);
}

TEST(Landing, WhatIsReplacedAndWhatIsWrittenInPlace) {
    temp_dir d;
    const std::string old_file = d.file("old.bin"), fresh = d.file("fresh.bin"), sub = d.file("sub");
    fs::create_directory(sub);
    write_file(old_file, "old", 0640);
    const std::string program = d.file("prog");
    write_file(program, "old", 04755);
    const std::string target = d.file("image-1.bin"), link = d.file("current.bin"), chain = d.file("chain");
    write_file(target, "old", 0600);
    fs::create_symlink("image-1.bin", link);
    fs::create_symlink(link, chain);
    const std::string dangling = d.file("next.bin");
    fs::create_symlink(sub + "/image-2.bin", dangling);
    const std::string locked_dir = d.file("locked");
    fs::create_directory(locked_dir);
    write_file(locked_dir + "/x.bin", "old");
    chmod(locked_dir.c_str(), 0555);
    const std::string read_only = d.file("ro.bin");
    write_file(read_only, "old", 0444);
    const std::string long_name = d.file(std::string(255, 'n'));
    write_file(long_name, "old", 0600);
    const bool root = geteuid() == 0;  // root may write anything: nothing is refused to it
    const int new_mode = 0666 & ~umask_now();
    struct {
        const char *name;
        std::string destination, remote;
        bool staged;
        std::string lands_at;  // "" when written in place
        int mode;              // the landed file's
    } cases[] = {
        {"an old regular file", old_file, "/img/a.bin", true, old_file, 0640},
        {"no file yet", fresh, "/img/a.bin", true, fresh, new_mode},
        {"a directory: the remote name inside it", sub, "/img/a.bin", true, sub + "/a.bin", new_mode},
        {"a directory and a remote path with a trailing slash", sub + "/", "/img/b.bin/", true, sub + "/b.bin", new_mode},
        {"a set-user-ID program loses the bit", program, "/img/a.bin", true, program, 0755},
        {"a link: its target is replaced", link, "/img/a.bin", true, target, 0600},
        {"a chain of links", chain, "/img/a.bin", true, target, 0600},
        {"a link to nothing yet", dangling, "/img/a.bin", true, sub + "/image-2.bin", new_mode},
        {"a name of 255 bytes", long_name, "/img/a.bin", true, long_name, 0600},
        {"a recursive copy", old_file, "/img/a.bin", false, "", 0},
        {"a device", "/dev/null", "/img/a.bin", true, "", 0},
        {"a directory where nothing can be made", locked_dir + "/x.bin", "/img/a.bin", true, root ? locked_dir + "/x.bin" : "", 0644},
        {"a file the user may not write", read_only, "/img/a.bin", true, root ? read_only : "", 0444},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fetra::landing l(c.destination.c_str(), c.remote.c_str(), c.staged);
        if (c.lands_at.empty()) {
            EXPECT_FALSE(l.staged());
            EXPECT_EQ(l.client_word(), c.destination);
            EXPECT_TRUE(l.prepare());
            EXPECT_EQ(l.directory_fd(), -1);
            EXPECT_TRUE(l.land());
            continue;
        }
        ASSERT_TRUE(l.staged());
        EXPECT_EQ(l.destination(), c.lands_at);
        EXPECT_EQ(l.client_word(), "./" + fs::path(c.lands_at).filename().string());
        const std::string dir = fs::path(c.lands_at).parent_path().string();
        const std::vector<std::string> before = names_in(dir);
        ASSERT_TRUE(l.prepare());
        // Private while the client writes: no other user may even look inside.
        EXPECT_EQ(mode_of_fd(l.directory_fd()), 0700);
        const std::string staged = l.staged_path();
        EXPECT_TRUE(fetra::is_private_name(fs::path(staged).parent_path().filename().string())) << staged;
        EXPECT_EQ(fs::path(staged).parent_path().parent_path().string(), dir);
        client_writes(l, "new");
        ASSERT_TRUE(l.land());
        EXPECT_EQ(read_file(c.lands_at), "new");
        EXPECT_EQ(mode_of(c.lands_at), c.mode);
        std::vector<std::string> after = names_in(dir), expected = before;
        if (std::find(expected.begin(), expected.end(), fs::path(c.lands_at).filename()) == expected.end()) {
            expected.push_back(fs::path(c.lands_at).filename().string());
            std::sort(expected.begin(), expected.end());
        }
        EXPECT_EQ(after, expected) << "the private directory is gone";
    }
    chmod(locked_dir.c_str(), 0755);
    EXPECT_EQ(read_file("/dev/null"), "");
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_TRUE(fs::is_symlink(dangling));
}

TEST(Landing, AnythingButALandingLeavesTheOldFileAlone) {
    temp_dir d;
    const std::string old_file = d.file("old.bin");
    write_file(old_file, "old");
    {
        fetra::landing l(old_file.c_str(), "/img/a.bin");
        ASSERT_TRUE(l.prepare());
        client_writes(l, "partial");
    }
    {
        fetra::landing l(old_file.c_str(), "/img/a.bin");
        ASSERT_TRUE(l.prepare());
        l.discard();
        EXPECT_FALSE(capture([&] { return l.land() ? 0 : 1; }).result == 0) << "nothing left to land";
    }
    struct {
        const char *name;
        std::function<void(int dir)> client;  // what the client left in the private directory
    } failures[] = {
        {"no file", [](int) {}},
        {"a directory in its place", [](int dir) { mkdirat(dir, "old.bin", 0700); }},
        {"a link in its place", [](int dir) { symlinkat("/etc/passwd", dir, "old.bin"); }},
        {"another name (a cut line)", [](int dir) { close(openat(dir, "old.b", O_WRONLY | O_CREAT, 0600)); }},
    };
    for (const auto &f : failures) {
        SCOPED_TRACE(f.name);
        fetra::landing l(old_file.c_str(), "/img/a.bin");
        ASSERT_TRUE(l.prepare());
        f.client(l.directory_fd());
        captured c = capture([&] { return l.land() ? 0 : 1; });
        EXPECT_EQ(c.result, 1);
        EXPECT_EQ(c.out, "Error: Unable to put the downloaded file in place.\n");
    }
    EXPECT_EQ(read_file(old_file), "old");
    EXPECT_EQ(names_in(d.path()), std::vector<std::string>{"old.bin"});
}

// What a caller that ended without cleaning up left is removed by the next download into the
// directory; a private directory that a copy in progress holds locked is not, nor another's.
TEST(Landing, LeftoversOfEndedCallersGoLockedOnesStay) {
    temp_dir d;
    const std::string dest = d.file("a.bin");
    for (const char *name : {".fetra-Abc123", ".fetra-Held99", ".fetra-x"}) {
        fs::create_directory(d.file(name));
        write_file(d.file(name) + "/a.bin", "partial");
    }
    const int held = open(d.file(".fetra-Held99").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    {
        fetra::landing l(dest.c_str(), "/img/a.bin");
        ASSERT_TRUE(l.prepare());
        client_writes(l, "new");
        ASSERT_TRUE(l.land());
    }
    close(held);
    EXPECT_EQ(names_in(d.path()), (std::vector<std::string>{".fetra-Held99", ".fetra-x", "a.bin"}));
    // Once its holder has gone, the next download takes it away too.
    fetra::landing l(dest.c_str(), "/img/a.bin");
    ASSERT_TRUE(l.prepare());
    l.discard();
    EXPECT_EQ(names_in(d.path()), (std::vector<std::string>{".fetra-x", "a.bin"}));
}

// A caller that stages the file itself (fetra's checked download) hands the library a path in
// a private directory it holds: the library writes it in place, so that there is one rename,
// with its client still in that directory on "./NAME". Unheld, such a directory is no stage.
TEST(Landing, AFileAlreadyStagedIsWrittenInPlace) {
    temp_dir d;
    std::string staged;
    {
        fetra::landing outer(d.file("a.bin").c_str(), "/img/a.bin");
        ASSERT_TRUE(outer.prepare());
        staged = outer.staged_path();
        fetra::landing inner(staged.c_str(), "/img/a.bin");
        EXPECT_FALSE(inner.staged());
        EXPECT_EQ(inner.client_word(), "./a.bin");
        struct stat held, at;
        ASSERT_EQ(fstat(inner.directory_fd(), &held), 0);
        ASSERT_EQ(stat(fs::path(staged).parent_path().c_str(), &at), 0);
        EXPECT_EQ(held.st_ino, at.st_ino);
        client_writes(inner, "new");
        EXPECT_TRUE(inner.land());
        EXPECT_EQ(read_file(staged), "new") << "the caller's stage holds the file";
        ASSERT_TRUE(outer.land());
    }
    EXPECT_EQ(read_file(d.file("a.bin")), "new");
    EXPECT_EQ(names_in(d.path()), std::vector<std::string>{"a.bin"});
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
    const std::string source = flash.file("source");
    for (const auto &c : cases) {
        for (end e : {success, failure, interrupted}) {
            SCOPED_TRACE(std::string(c.name) + (e == success ? ", success" : e == failure ? ", failure" : ", interrupted"));
            // The batch path's new file is named in the batch: the fake records what it read.
            std::optional<scoped_env> read_stdin;
            if (c.p == protocol::sftp && !c.password) read_stdin.emplace("FAKE_STDIN", "1");
            write_file(source, "new");
            write_file(destination, "old", 0640);
            std::optional<held_password> pw;
            if (c.password) pw.emplace("pw-Xq7!tr");
            copy_request req = ssh_request();
            req.local_path = destination.c_str();
            req.remote_path = "/img/a.bin";
            // The client creates its file in its working directory, the private one.
            std::string script = c.password ? kSshPrompt : "";
            script += "stat .\ncopy " + source + " ./a.bin\n";
            if (e == failure) script += "exit 1";
            if (e == interrupted) script += "interrupt-caller\nsleep 50";
            outcome o = run([&] { return transfer(c.p, way::get, req); }, script);
            ASSERT_EQ(o.runs.size(), 1u) << o.c.out;
            // Its word, or the line of the batch it read.
            EXPECT_NE(o.record.find("./a.bin"), std::string::npos) << o.record;
            EXPECT_EQ(o.record.find(flash.path() + "/a.bin"), std::string::npos) << "the destination itself given";
            EXPECT_NE(o.record.find("stat=. type=dir mode=0700"), std::string::npos) << o.record;
            EXPECT_EQ(o.c.result == 0, e == success) << o.c.out;
            if (e == interrupted && c.password) {
                EXPECT_EQ(o.c.result, -2);
                EXPECT_NE(o.c.out.find("Error: aborted by user\n"), std::string::npos) << o.c.out;
            } else if (e == interrupted) {
                const std::string said = "Error: Copy interrupted.\n";
                EXPECT_TRUE(o.c.out.size() >= said.size() && o.c.out.substr(o.c.out.size() - said.size()) == said) << o.c.out;
            }
            EXPECT_EQ(read_file(destination), e == success ? "new" : "old");
            EXPECT_EQ(mode_of(destination), 0640);
            EXPECT_EQ(names_in(flash.path()), (std::vector<std::string>{"a.bin", "source"}));
        }
    }
}

// Every refusal is decided before the private directory is made: a refused download touches
// no directory, neither the destination's nor the one a relative path names.
TEST_F(TransferLanding, ARefusedDownloadWritesNothingAnywhere) {
    const std::string long_path = "/" + std::string(2100, 'r');
    struct {
        const char *name;
        protocol p;
        bool password;
        std::function<void(copy_request &)> change;
        const char *message;
    } cases[] = {
        {"sftp's get line", protocol::sftp, true, [&](copy_request &r) { r.remote_path = long_path.c_str(); },
         "Error: Command exceeds 2047 characters.\n"},
        {"scp's 511", protocol::scp, false, [&](copy_request &r) { r.remote_path = long_path.c_str(); },
         "Error: Command exceeds 511 characters.\n"},
        {"http's 511", protocol::http, false, [&](copy_request &r) { r.remote_path = long_path.c_str(); },
         "Error: Command exceeds 511 characters.\n"},
        {"the tftp tool's 382", protocol::tftp, false, [&](copy_request &r) { r.remote_path = long_path.c_str(); },
         "Error: Command exceeds 382 characters.\n"},
        {"the ftp tool's 382", protocol::ftp, false, [&](copy_request &r) { r.remote_path = long_path.c_str(); },
         "Error: Command exceeds 382 characters.\n"},
        {"the character check", protocol::scp, false, [](copy_request &r) { r.remote_path = "/img/a$b"; }, "invalid characters"},
        {"an operand", protocol::sftp, true, [](copy_request &r) { r.user = "u@other:"; },
         "Error: Parameter holds a character it must not hold.\n"},
        {"an operand taken for an option", protocol::https, false, [](copy_request &r) { r.remote_path = "-o/x"; },
         "Error: Parameter must not begin with '-'.\n"},
        {"a missing server", protocol::scp, false, [](copy_request &r) { r.server = nullptr; }, "Error: Missing parameter.\n"},
        {"an empty local path", protocol::http, false, [](copy_request &r) { r.local_path = ""; }, "Error: Missing parameter.\n"},
    };
    write_file(destination, "old");
    scoped_cwd in_flash(flash.path());
    struct stat before;
    ASSERT_EQ(stat(flash.path().c_str(), &before), 0);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<held_password> pw;
        if (c.password) pw.emplace("pw-Xq7!tr");
        copy_request req = ssh_request();
        req.local_path = destination.c_str();
        req.remote_path = "/img/a.bin";
        c.change(req);
        outcome o = run([&] { return transfer(c.p, way::get, req); }, "");
        EXPECT_NE(o.c.result, 0);
        EXPECT_NE(o.c.out.find(c.message), std::string::npos) << o.c.out;
        EXPECT_TRUE(o.runs.empty());
        struct stat after;
        ASSERT_EQ(stat(flash.path().c_str(), &after), 0);
        EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
        EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec) << "the directory was written";
        EXPECT_EQ(names_in(flash.path()), std::vector<std::string>{"a.bin"});
    }
}

// The file and its directory are flushed around the rename: a 0 survives a power cut.
std::vector<std::string> *flushes = nullptr;

std::string path_of(int fd) {
    char buf[4096];
    const ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "?";
}

} // namespace

extern "C" int fsync(int fd) {
    static const auto real = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fsync"));
    if (flushes) flushes->push_back("fsync " + path_of(fd));
    return real(fd);
}

extern "C" int renameat(int from_dir, const char *from, int to_dir, const char *to) {
    static const auto real = reinterpret_cast<int (*)(int, const char *, int, const char *)>(dlsym(RTLD_NEXT, "renameat"));
    if (flushes) flushes->push_back("rename " + path_of(from_dir) + "/" + from + " " + path_of(to_dir) + "/" + to);
    return real(from_dir, from, to_dir, to);
}

namespace {

TEST_F(TransferLanding, TheFileIsFlushedBeforeItIsRenamedAndTheDirectoryAfter) {
    const std::string source = flash.file("source");
    write_file(source, "new");
    copy_request req = ssh_request();
    req.local_path = destination.c_str();
    req.remote_path = "/img/a.bin";
    std::vector<std::string> calls;
    flushes = &calls;
    outcome o = run([&] { return transfer(protocol::http, way::get, req); }, "copy " + source + " ./a.bin\n");
    flushes = nullptr;
    ASSERT_EQ(o.c.result, 0) << o.c.out;
    ASSERT_EQ(calls.size(), 3u);
    const std::string dir = fs::canonical(flash.path()).string();
    const std::size_t cut = calls[0].rfind('/');
    const std::string staged_dir = calls[0].substr(6, cut - 6);
    EXPECT_TRUE(fetra::is_private_name(fs::path(staged_dir).filename().string())) << calls[0];
    EXPECT_EQ(calls[0], "fsync " + staged_dir + "/a.bin");
    EXPECT_EQ(calls[1], "rename " + staged_dir + "/a.bin " + dir + "/a.bin");
    EXPECT_EQ(calls[2], "fsync " + dir);
    EXPECT_EQ(read_file(destination), "new");
}

} // namespace
