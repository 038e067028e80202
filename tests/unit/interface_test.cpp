// What crosses the library's boundary: the record layouts and the exported names.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <set>
#include <string>

#include "fetra.h"
#include "support.h"

namespace {

// The offsets follow from eight-byte pointers: five take bytes 0 to 39, port 40 to 43, debug the
// single byte 44, and three padding bytes bring vrf to 48. Reordering or widening a field shifts
// those behind it, and a host built against the old layout would read the wrong bytes.
TEST(Interface, RecordsHaveTheirFieldsInOrderWithNaturalAlignment) {
    // Text pointers, then port, debug, vrf, src_ifindex and the three flags.
    EXPECT_EQ(offsetof(copy_request, user), 0u);
    EXPECT_EQ(offsetof(copy_request, password), 8u);
    EXPECT_EQ(offsetof(copy_request, server), 16u);
    EXPECT_EQ(offsetof(copy_request, local_path), 24u);
    EXPECT_EQ(offsetof(copy_request, remote_path), 32u);
    EXPECT_EQ(offsetof(copy_request, port), 40u);
    EXPECT_EQ(offsetof(copy_request, debug), 44u);
    EXPECT_EQ(offsetof(copy_request, vrf), 48u);
    EXPECT_EQ(offsetof(copy_request, src_ifindex), 56u);
    EXPECT_EQ(offsetof(copy_request, recursive), 60u);
    EXPECT_EQ(offsetof(copy_request, compact), 61u);
    EXPECT_EQ(offsetof(copy_request, use_netns), 62u);
    EXPECT_EQ(sizeof(copy_request), 64u);
    EXPECT_EQ(sizeof(copy_request::port), 4u);
    EXPECT_EQ(sizeof(copy_request::src_ifindex), 4u);
    EXPECT_EQ(sizeof(copy_request::debug), 1u);

    EXPECT_EQ(offsetof(term_handle, master_fd), 0u);
    EXPECT_EQ(offsetof(term_handle, child_pid), 4u);
    EXPECT_EQ(sizeof(term_handle), 8u);
    // Pins where compact_arg sits but not the size of the record.
    EXPECT_EQ(offsetof(compact_context, compact_arg), 8u);
}

TEST(Interface, ResultCodes) {
    EXPECT_EQ(COPY_ERR_NOT_RESOLVED, 0x40870001);
    EXPECT_EQ(COPY_ERR_FORK, 0x40870002);
    EXPECT_EQ(COPY_ERR_EXEC, 0x40870003);
    EXPECT_EQ(COPY_ERR_FAILED, 0x40870004);
    EXPECT_EQ(COPY_ERR_NO_SHELL, 0x40870005);
    EXPECT_EQ(inside_storage_lont(), 0);
    // The repeat checks that the first call leaves nothing behind that changes the answer.
    EXPECT_EQ(inside_storage_lont(), 0);
}

// The shared library exports the header's names, all of them, and nothing else.
TEST(Interface, SharedLibraryExportsOnlyThePublicNames) {
    const std::set<std::string> allowed = {
        "fetra_tftp_put", "fetra_tftp_get", "fetra_tftp_print_progress_bar", "fetra_ftp_put", "fetra_ftp_get",
        "fetra_sftp_put", "fetra_sftp_get", "fetra_scp_put", "fetra_scp_get", "fetra_https_put",
        "fetra_https_get", "fetra_http_put", "fetra_http_get", "invoke_with_term",
        "invoke_with_term_and_feed_password", "scp_send_password_and_wait", "qarv_nuke_child",
        "inside_storage_lont", "g_terminal_password", "scp_abort"};
    std::string cmd = "nm -D --defined-only " + testing_support::build_path("src/libfetra.so");
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char line[512];
    std::set<std::string> exported;
    while (std::fgets(line, sizeof line, p)) {
        std::string s(line);
        s.erase(s.find_last_not_of("\n") + 1);
        // The name is whatever follows the last space, so "0000000000001139 T scp_abort" gives
        // "scp_abort".
        exported.insert(s.substr(s.rfind(' ') + 1));
    }
    // popen succeeds as soon as a shell starts, so it is the exit status that tells whether nm ran
    // and could read the library.
    EXPECT_EQ(pclose(p), 0);
    // The two loops catch opposite mistakes: a symbol that leaked out, then a public name that was
    // dropped or hidden. A new public function therefore needs an entry in the set.
    for (const auto &name : exported) EXPECT_TRUE(allowed.count(name)) << "unexpected export " << name;
    for (const auto &name : allowed) EXPECT_TRUE(exported.count(name)) << "missing export " << name;
}

TEST(Interface, APlainCHostLoadsTheLibrary) {
    // Joining stderr to the pipe makes a loader error the line that is compared, so it shows up in
    // the failure text.
    std::string cmd = testing_support::build_path("tests/c_host") + " 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char line[256] = {};
    ASSERT_NE(std::fgets(line, sizeof line, p), nullptr);
    EXPECT_STREQ(line, "c host ok\n");
    EXPECT_EQ(pclose(p), 0);
}

} // namespace
