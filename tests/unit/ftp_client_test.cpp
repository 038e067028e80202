// The FTP client stand-in's refusals: words it cannot take end it with one line on standard
// error, before it connects anywhere or makes any file. (Its transfers run end to end against
// a real server.)
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/command.h"
#include "core/spawn.h"
#include "support.h"

using namespace testing_support;

namespace {

constexpr const char *kPassword = "s3cret-pw";

std::string client() {
    const char *bin = std::getenv("FETRA_PLATFORM_BIN");
    return (bin ? std::string(bin) : build_path("platform/bin")) + "/ftp";
}

TEST(FtpClient, RefusesWordsItCannotTakeBeforeConnecting) {
    temp_dir dir;
    const std::string dest = dir.file("d.bin"), table = dir.file("table");
    write_file(table, "vrf default 1\nvrf red 7\nvrf green 9\nif 4 eth4 vrf=red up\n");
    scoped_env table_env("FETRA_PLATFORM_TABLE", table);
    struct {
        const char *name;
        std::vector<std::string> words;  // after the program, before the password
        const char *message;
    } cases[] = {
        {"too few words", {"0", "127.0.0.1", "u", dest, "/r", "-n", "0"}, "usage: ftp"},
        {"direction", {"2", "127.0.0.1", "u", dest, "/r", "-n", "0", "default", "0"}, "direction must be"},
        {"flag word", {"0", "127.0.0.1", "u", dest, "/r", "-x", "0", "default", "0"}, "the flag word must be"},
        {"debug number", {"0", "127.0.0.1", "u", dest, "/r", "-n", "yes", "0"}, "debug must be"},
        {"interface index", {"0", "127.0.0.1", "u", dest, "/r", "-n", "0", "default", "-1"}, "invalid interface index"},
        {"server naming a user", {"0", "x@127.0.0.1", "u", dest, "/r", "-n", "0", "0"}, "invalid server"},
        {"server with a path", {"0", "127.0.0.1/x", "u", dest, "/r", "-n", "0", "0"}, "invalid server"},
        {"empty server", {"0", "", "u", dest, "/r", "-n", "0", "0"}, "invalid server"},
        {"user with a line break", {"0", "127.0.0.1", "u\r\nDELE x", dest, "/r", "-n", "0", "0"}, "user name holds"},
        {"remote with a line break", {"0", "127.0.0.1", "u", dest, "/r\nDELE x", "-n", "0", "0"}, "invalid remote path"},
        {"empty remote", {"0", "127.0.0.1", "u", dest, "", "-n", "0", "0"}, "invalid remote path"},
        {"unknown VRF", {"0", "127.0.0.1", "u", dest, "/r", "-n", "0", "blue", "0"}, "no routing context named blue"},
        {"unknown interface", {"0", "127.0.0.1", "u", dest, "/r", "-n", "0", "default", "9"}, "no interface with index 9"},
        {"interface of another VRF", {"0", "127.0.0.1", "u", dest, "/r", "-n", "0", "green", "4"}, "is not in VRF"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fetra::command cmd;
        cmd.add(client());
        for (const auto &w : c.words) cmd.add(w);
        cmd.add(kPassword);
        captured out = capture([&] { return fetra::shell_status(fetra::run_command(cmd)); });
        EXPECT_EQ(out.result, 256);
        EXPECT_EQ(out.out, "");
        EXPECT_EQ(out.err.rfind("ftp: ", 0), 0u) << out.err;
        EXPECT_NE(out.err.find(c.message), std::string::npos) << out.err;
        EXPECT_EQ(out.err.find(kPassword), std::string::npos);
        EXPECT_FALSE(exists(dest));
    }
    // A password with a line break would end the PASS command early.
    fetra::command cmd{{client(), "0", "127.0.0.1", "u", dest, "/r", "-n", "0", "0", "pw\r\nDELE x"}};
    captured out = capture([&] { return fetra::shell_status(fetra::run_command(cmd)); });
    EXPECT_EQ(out.result, 256);
    EXPECT_EQ(out.err, "ftp: the password holds a control character\n");
}

} // namespace
