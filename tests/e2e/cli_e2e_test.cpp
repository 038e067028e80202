// fetra copy against a real tftpd-hpa: the URL on either side, IPv4 and IPv6, the bytes compared.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <pty.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "support.h"
#include "support/lab.h"
#include "support/tftpd.h"

using namespace testing_support;

namespace {

// Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) of "text" + string.
int fetra(const std::string &source, const std::string &dest, const std::string &log) {
    std::string cmd;
    for (const std::string &piece : {std::string("'"), build_path("cli/fetra"), std::string("' copy '"), source,
                                     std::string("' '"), dest, std::string("' >>'"), log,
                                     std::string("' 2>&1 </dev/null")})
        cmd += piece;
    int status = std::system(cmd.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(CliE2e, CopiesUpAndDownByUrl) {
    if (geteuid() != 0) GTEST_SKIP() << "tftpd-hpa serves from a chroot and needs root";
    struct family {
        const char *server, *in_url;
    } families[] = {{"127.0.0.1", "127.0.0.1"}, {"::1", "[::1]"}};
    for (const family &f : families) {
        SCOPED_TRACE(f.server);
        temp_dir served, here;
        int port = 0;
        auto server = tftp_server::serve(served.path(), f.server, port);
        ASSERT_TRUE(server) << "no tftpd on " << f.server;
        const std::string image = random_bytes(300000);
        std::string base = "tftp://";
        base += f.in_url;
        base += ':';
        base += std::to_string(port);
        write_file(here.file("image.bin"), image);
        const std::string log = here.file("log");
        EXPECT_EQ(fetra(here.file("image.bin"), base + "/up%20load.bin", log), 0) << read_file(log);
        EXPECT_EQ(read_file(served.path() + "/up load.bin"), image);
        // Into a directory: the file keeps its name.
        ASSERT_EQ(mkdir(here.file("back").c_str(), 0755), 0);
        EXPECT_EQ(fetra(base + "/up%20load.bin", here.file("back"), log), 0) << read_file(log);
        EXPECT_EQ(read_file(here.file("back/up load.bin")), image);
        EXPECT_EQ(fetra(base + "/no-such-file", here.file("missing"), log), 1);
        EXPECT_FALSE(exists(here.file("missing")));
        EXPECT_NE(read_file(log).find("fetra: copy failed: COPY_ERR_FAILED (0x40870004): the copy failed\n"),
                  std::string::npos)
            << read_file(log);
    }
}

// On a terminal the TFTP copy shows its bytes and rate as it goes, and the line is gone when the
// outcome is printed.
TEST(CliE2e, ProgressLineShowsTheRateAndIsErased) {
    if (geteuid() != 0) GTEST_SKIP() << "tftpd-hpa serves from a chroot and needs root";
    temp_dir served, here;
    int port = 0;
    auto server = tftp_server::serve(served.path(), "127.0.0.1", port);
    ASSERT_TRUE(server);
    write_file(served.path() + "/image.bin", random_bytes(8 << 20));
    // Plain 512-byte blocks in lockstep, so that the copy lasts long enough to be drawn a few times.
    scoped_env plain("QUEN_TFTP_NEGOTIATE", "0");
    std::vector<std::string> words = {build_path("cli/fetra"), "copy",
                                      "tftp://127.0.0.1:" + std::to_string(port) + "/image.bin", here.file("image.bin")};
    std::vector<char *> argv;
    for (std::string &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        execv(argv[0], argv.data());
        _exit(127);
    }
    std::string out;
    char buf[4096];
    for (int i = 0; i < 100000; ++i) {  // ends when fetra closes the terminal (EIO)
        ssize_t n = read(master, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    close(master);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    const std::size_t done = out.find("TFTP get operation was successful");
    ASSERT_NE(done, std::string::npos) << out;
    const std::size_t rate = out.rfind("/s", done), erased = out.rfind("\r\033[K", done);
    EXPECT_NE(rate, std::string::npos) << out;
    ASSERT_NE(erased, std::string::npos) << out;
    EXPECT_LT(rate, erased);
    EXPECT_EQ(out.find('#', erased), std::string::npos) << "a bar after the erase: " << out.substr(erased);
    EXPECT_EQ(read_file(here.file("image.bin")).size(), 8u << 20);
}

} // namespace
