// A verified copy: the digest the user gives, the file's own, and a download that lands only
// when they match.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "support.h"
#include "downloads.h"
#include "args.h"
#include "verify.h"

using namespace testing_support;
using fetra_cli::digest_kind;

namespace {

// Of "abc".
const std::string kSha256 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
// 128 hex digits, twice as many as SHA-256 has, which lets the tables below use one digest as a
// wrong-length value for the other kind.
const std::string kSha512 =
    "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f";

TEST(Verify, DigestsAreParsedAndComputed) {
    struct {
        digest_kind kind;
        std::string hex;
        // Upper-case digits are accepted. The length must fit the kind exactly, so 63 and 65
        // digits both fail for SHA-256, and so does a 64-digit value given as SHA-512. The row
        // starting with 'g' has the right length and fails on the digit alone.
        bool ok;
    } cases[] = {
        {digest_kind::sha256, kSha256, true},
        {digest_kind::sha256, "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD", true},
        {digest_kind::sha256, kSha256.substr(1), false},
        {digest_kind::sha256, kSha256 + "0", false},
        {digest_kind::sha256, "ga7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", false},
        {digest_kind::sha512, kSha512, true},
        {digest_kind::sha512, kSha256, false},
    };
    for (const auto &c : cases) {
        // Declared inside the loop so that a message left by an earlier row cannot satisfy the
        // check for this one.
        std::string error;
        auto d = fetra_cli::parse_digest(c.kind, c.hex, &error);
        EXPECT_EQ(d.has_value(), c.ok) << c.hex;
        if (d) EXPECT_EQ(d->hex.size(), c.hex.size());
        else EXPECT_FALSE(error.empty());
    }
    temp_dir d;
    write_file(d.file("abc"), "abc");
    std::string error;
    // With value_or, a file that could not be read shows up as a plain mismatch instead of a read
    // from an empty optional.
    EXPECT_EQ(fetra_cli::file_digest(digest_kind::sha256, d.file("abc"), &error).value_or(""), kSha256);
    EXPECT_EQ(fetra_cli::file_digest(digest_kind::sha512, d.file("abc"), &error).value_or(""), kSha512);
    EXPECT_FALSE(fetra_cli::file_digest(digest_kind::sha256, d.file("none"), &error));
    EXPECT_NE(error.find("No such file"), std::string::npos) << error;
}

TEST(Verify, ADownloadLandsOnlyWhenItsDigestMatches) {
    std::string error;
    // Dereferenced without a check, as the test above already shows that this digest parses.
    const auto good = *fetra_cli::parse_digest(digest_kind::sha256, kSha256, &error);
    struct {
        const char *name;
        std::string bytes;
        bool lands;
    } cases[] = {{"matching", "abc", true}, {"other bytes", "abd", false}, {"nothing", "", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir d;
        const std::string dest = d.file("image.bin");
        // The old file is 0640 and the download below is written as 0600, so the mode check can
        // tell which of the two the result kept.
        write_file(dest, "old", 0640);
        // The landing lives inside the lambda, so its destructor has run before the directory is
        // listed. The order is fixed: ready() first, then the bytes go to path(), then finish()
        // compares the digest and decides whether they replace the destination.
        captured out = capture([&] {
            fetra_cli::verified_landing landing(dest, "/img/image.bin");
            EXPECT_TRUE(landing.ready(&error)) << error;
            write_file(landing.path(), c.bytes, 0600);
            return landing.finish(good);
        });
        EXPECT_EQ(out.result, c.lands ? 0 : 1);
        EXPECT_EQ(read_file(dest), c.lands ? "abc" : "old");
        struct stat st;
        ASSERT_EQ(stat(dest.c_str(), &st), 0);
        // The mask drops the file type bits that stat puts in st_mode and keeps the permissions
        // with the setuid, setgid and sticky bits. The mode must hold in both outcomes, whether
        // the file was replaced or left alone.
        EXPECT_EQ(st.st_mode & 07777, 0640u) << "the replaced file's mode";
        // The whole directory is compared, so a leftover working file fails the test even when the
        // destination itself is right.
        EXPECT_EQ(listing(d.path()), std::set<std::string>{"image.bin"});
        if (!c.lands) {
            EXPECT_NE(out.err.find("SHA-256 mismatch: expected " + kSha256 + ", got "), std::string::npos) << out.err;
        }
    }
    // A directory names the file inside it; a copy that never finished leaves nothing.
    temp_dir d;
    {
        // The destination is a directory here, so the file name comes from the last part of the
        // remote path, image.bin.
        fetra_cli::verified_landing landing(d.path(), "/img/image.bin");
        ASSERT_TRUE(landing.ready(&error));
        write_file(landing.path(), "abc");
        EXPECT_EQ(capture([&] { return landing.finish(good); }).result, 0);
    }
    EXPECT_EQ(read_file(d.file("image.bin")), "abc");
    { fetra_cli::verified_landing abandoned(d.path(), "/img/other.bin"); }
    // The image.bin from the landing above must be the sole entry: neither other.bin nor a working
    // file may remain.
    EXPECT_EQ(listing(d.path()), std::set<std::string>{"image.bin"});
}

// The options: one digest of the right size, for one file copied as it is.
TEST(Verify, DigestOptionsOnTheCommandLine) {
    // A digest is taken for a download and for an upload alike. The refusals give exit code 2: a
    // digest of three digits, two digests at once, and a digest combined with -r or --compact.
    struct {
        std::vector<std::string> words;
        int exit;  // -1: goes on to copy
        std::string message;
    } cases[] = {
        {{"copy", "tftp://192.0.2.1/a.bin", "/tmp/a.bin", "--sha256", kSha256}, -1, ""},
        {{"copy", "/tmp/a.bin", "scp://u@192.0.2.1/a.bin", "--sha512", kSha512}, -1, ""},
        {{"copy", "tftp://192.0.2.1/a.bin", "/tmp/a.bin", "--sha256", "abc"}, 2, "SHA-256 digest has 64 digits"},
        {{"copy", "tftp://192.0.2.1/a.bin", "/tmp/a.bin", "--sha256", kSha256, "--sha512", kSha512}, 2,
         "give one digest"},
        {{"copy", "scp://u@192.0.2.1/d", "/tmp/d", "-r", "--sha256", kSha256}, 2, "leave out --recursive"},
        {{"copy", "scp://u@192.0.2.1/a.bin", "/tmp/a.bin", "--compact", "x", "--sha256", kSha256}, 2,
         "leave out --compact"},
    };
    for (const auto &c : cases) {
        std::vector<char *> argv{const_cast<char *>("fetra")};
        // The parser takes mutable char pointers and the table is const, so the words are copied.
        // argv points into these strings, so the vector must neither grow nor go away before the
        // parse is done.
        std::vector<std::string> words = c.words;
        for (std::string &w : words) argv.push_back(w.data());
        // The closing null follows the argv convention and is not counted in argc: the first row
        // has the program name, five words and the null, so the size is 7 and argc is 6.
        argv.push_back(nullptr);
        const fetra_cli::parsed p = fetra_cli::parse_command_line(static_cast<int>(argv.size()) - 1, argv.data());
        EXPECT_EQ(p.exit_code, c.exit) << words[1] << " " << p.message;
        // Matched as a substring, so the rows need to give only the telling part of the message.
        EXPECT_NE(p.message.find(c.message), std::string::npos) << p.message;
        if (c.exit == -1) {
            ASSERT_TRUE(p.inv.digest);
        }
    }
}

} // namespace
