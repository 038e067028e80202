// Routing context selection in its five variants, and the session source interface lookup,
// against the stand-in platform libraries.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "core/client_env.h"
#include "netctx/netctx.h"
#include "platform_fixture.h"
#include "support.h"

using namespace testing_support;
using fetra::source_interface;
using lines = std::vector<std::string>;

// The routing rows of the protocols' records.
namespace fetra {
// Declared by hand so the tests run on the same rows as the protocols, not on copies. Without
// extern these would be definitions local to this file.
extern const routing_rules sftp_routing, scp_routing, https_routing, http_routing;
}

namespace {

// What the tests expect of one protocol's row, written out separately from the rules, so a change
// to a row shows up as a failing case.
struct variant_case {
    const fetra::routing_rules *rules;  // the protocol's row
    const char *label;
    const char *published;  // the variable the variant writes
    const char *other;      // the one it leaves alone
    // The text has the VRF name "red" built in, so a test that compares against it must select
    // that VRF.
    const char *bad;        // its bad-context message
    bool reads_ifindex;
    int app;                // session lookup's application kind, 0 for none
    // Decides what happens when the context query could not run: if true, vrfctx_api_close is then
    // left out; if false, it is still called.
    bool close_only_after_query;
};

// https reports a bad context with the "http:" prefix, and it alone neither reads the interface
// index nor looks up a session interface. The get and put cases share one row, so both must behave
// alike. Only sftp ties the API close to the query.
const variant_case variants[] = {
    {&fetra::sftp_routing, "sftp", "QUEN_SSH_VRFID", "QUEN_CONTEXT", "sftp: bad context red\n",
     true, 5, true},
    {&fetra::scp_routing, "scp", "QUEN_SSH_VRFID", "QUEN_CONTEXT", "scp: bad context red\n",
     true, 5, false},
    {&fetra::https_routing, "https", "QUEN_CONTEXT", "QUEN_SSH_VRFID", "http: bad context red\n",
     false, 0, false},
    {&fetra::http_routing, "http get", "QUEN_CONTEXT", "QUEN_SSH_VRFID",
     "http: bad context red\n", true, 4, false},
    {&fetra::http_routing, "http put", "QUEN_CONTEXT", "QUEN_SSH_VRFID",
     "http: bad context red\n", true, 4, false},
};

// A variable as the clients would see it: the selection publishes to them, not to this process.
std::optional<std::string> env(const char *name) {
    const char *v = fetra::client_getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
}

// The log of one vrfctx step that asked for a VRF's context and closed the API.
lines vrf_query(const std::string &vrf) {
    return {"open libvrfctx.so", "vrfctx_api_init", "vrfctx_get_context_id " + vrf,
            "vrfctx_api_close", "close libvrfctx.so"};
}

// The log of one session lookup. The partition is 0 unless the table sets one, so red for
// application kind 5 gives "srcif_lookup 0 red 5".
lines session_lookup(const std::string &vrf, int app, unsigned partition = 0) {
    return {"open libsrcif.so", "srcif_partition_get",
            "srcif_lookup " + std::to_string(partition) + " " + vrf + " " + std::to_string(app),
            "close libsrcif.so"};
}

// Takes the left side by value and extends that copy, so the expected logs can be chained in the
// order of the steps without changing their parts.
lines operator+(lines a, const lines &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Runs single selections with both variables under control. Published values outlive a selection
// and are not tied to the fixture, so they are cleared before each selection and again after each
// test.
class Selection : public ::testing::Test {
  protected:
    platform_fixture platform;
    scoped_env context{"QUEN_CONTEXT", std::nullopt};
    scoped_env vrfid{"QUEN_SSH_VRFID", std::nullopt};
    void TearDown() override { fetra::clear_published(); }

    struct outcome {
        captured io;
        source_interface srcif;
        bool shortcut;
    };

    // Performs one selection for a variant and returns all it produced. A test sets the
    // environment before this call and reads env() after it, while the published values are still
    // in place.
    outcome select(const variant_case &v, const char *vrf, uint32_t ifindex = 0,
                   bool debug = false) {
        copy_request req{};
        req.server = "192.0.2.9";
        req.vrf = vrf;
        req.src_ifindex = ifindex;
        req.debug = debug;
        // srcif has to start as zeros, because expect_empty later compares it byte for byte with a
        // zeroed one.
        outcome o{};
        o.shortcut = true;  // must be cleared when not taken
        fetra::clear_published();  // each selection is a call of its own
        o.io = capture([&] { return fetra::select_routing_context(&req, *v.rules, &o.srcif,
                                                                  &o.shortcut); });
        return o;
    }

    // Compares the whole structure and not just valid, so a name written into an interface that is
    // still marked invalid is noticed too.
    static void expect_empty(const source_interface &s, const char *label) {
        source_interface zero{};
        EXPECT_EQ(std::memcmp(&s, &zero, sizeof s), 0) << label;
    }

    // The session source interfaces the table configures for "default" and "red".
    static std::string session_name(int app) { return app == 5 ? "ssh0" : "web0"; }
    // Meant to be appended to other rows, so the text before it must end with a newline. Kind 5
    // gets ssh0 and kind 4 gets web0, under both VRFs.
    static constexpr const char *sessions = "srcif default 5 ssh0\nsrcif default 4 web0\n"
                                            "srcif red 5 ssh0\nsrcif red 4 web0\n";
};

// A null and an empty VRF name mean the same: the platform is asked for "default" by name, and the
// id it gives, here 42, is published.
TEST_F(Selection, WithoutVrfOrShellContextAsksForDefaultAndPublishesItsId) {
    platform.set_table(std::string("vrf default 42\n") + sessions);
    for (const auto &v : variants) {
        for (const char *vrf : {static_cast<const char *>(nullptr), ""}) {
            SCOPED_TRACE(std::string(v.label) + (vrf ? " empty vrf" : " null vrf"));
            // QUEN_CONTEXT has to be unset, not empty: even an empty value counts as a shell
            // context and would end the selection early.
            unsetenv("QUEN_CONTEXT");
            unsetenv("QUEN_SSH_VRFID");
            outcome o = select(v, vrf);
            EXPECT_EQ(o.io.result, 0);
            EXPECT_FALSE(o.shortcut);
            EXPECT_EQ(o.io.out, "");
            EXPECT_EQ(o.io.err, "");
            EXPECT_EQ(env(v.published), "42");
            // sftp and scp write one variable and the http family the other. Each must leave the
            // other family's variable untouched.
            EXPECT_EQ(env(v.other), std::nullopt);
            lines expected = vrf_query("default");
            // The session lookup comes after the context query and uses the VRF's name. https has
            // no application kind, so its log ends with the query and its interface stays empty.
            if (v.app) {
                expected = expected + session_lookup("default", v.app);
                EXPECT_EQ(o.srcif.valid, 1u);
                EXPECT_STREQ(o.srcif.name, session_name(v.app).c_str());
            } else {
                expect_empty(o.srcif, v.label);
            }
            EXPECT_EQ(platform.calls(), expected);
        }
    }
}

// Once QUEN_CONTEXT is set and no VRF is named, its value is handed on unchecked, even when empty.
// The table would give 42, so seeing "7" proves that the platform's answer was not used.
TEST_F(Selection, ShellContextIsTakenAsItStandsWithoutAskingThePlatform) {
    platform.set_table(std::string("vrf default 42\n") + sessions);
    // The round without libraries must give the same results as the one with them, which it can
    // only do if nothing is opened on this path.
    for (bool libraries : {true, false}) {
        if (libraries) platform.use_libraries();
        else platform.use_no_libraries();
        for (const auto &v : variants) {
            for (const char *value : {"7", ""}) {
                for (const char *vrf : {static_cast<const char *>(nullptr), ""}) {
                    SCOPED_TRACE(std::string(v.label) + " QUEN_CONTEXT='" + value + "'" +
                                 (libraries ? "" : " without libraries"));
                    setenv("QUEN_CONTEXT", value, 1);
                    unsetenv("QUEN_SSH_VRFID");
                    // Debug is on to show that the shortcut stays silent even then.
                    outcome o = select(v, vrf, 0, true);
                    EXPECT_EQ(o.io.result, 0);
                    EXPECT_TRUE(o.shortcut);
                    EXPECT_EQ(o.io.out, "");
                    EXPECT_EQ(o.io.err, "");
                    // For sftp and scp this means that the shell's value is copied into
                    // QUEN_SSH_VRFID, while QUEN_CONTEXT itself keeps its value.
                    EXPECT_EQ(env(v.published), value);
                    EXPECT_EQ(env("QUEN_CONTEXT"), value);
                    if (v.published != std::string("QUEN_SSH_VRFID")) {
                        EXPECT_EQ(env("QUEN_SSH_VRFID"), std::nullopt);
                    }
                    // The table does configure session interfaces for "default", so an empty
                    // result shows that the shortcut skips that lookup as well.
                    expect_empty(o.srcif, v.label);
                    EXPECT_EQ(platform.calls(), lines{});
                }
            }
        }
    }
}

// The table has no row for red, so its query fails. The VRF named in the request outranks the
// shell's context: the set QUEN_CONTEXT does not rescue the selection, and the message appears
// with or without debug.
TEST_F(Selection, VrfWithoutContextFailsWithTheVariantsMessageAndPublishesNothing) {
    platform.set_table(std::string("vrf default 42\n") + sessions);
    for (const auto &v : variants) {
        for (bool debug : {false, true}) {
            SCOPED_TRACE(std::string(v.label) + (debug ? " debug" : ""));
            setenv("QUEN_CONTEXT", "old", 1);
            setenv("QUEN_SSH_VRFID", "old", 1);
            outcome o = select(v, "red", 0, debug);
            EXPECT_EQ(o.io.result, COPY_ERR_FAILED);
            EXPECT_EQ(o.io.err, v.bad);
            EXPECT_EQ(o.io.out, "");
            // "old" comes from the process environment. Had the failed selection published
            // anything, that value would be seen here instead.
            EXPECT_EQ(env("QUEN_CONTEXT"), "old");
            EXPECT_EQ(env("QUEN_SSH_VRFID"), "old");
            expect_empty(o.srcif, v.label);
            // The log ends with the vrfctx step. Session interfaces for red are configured, but a
            // failed context stops the selection before they are looked up.
            EXPECT_EQ(platform.calls(), vrf_query("red"));
        }
    }
}

// A libvrfctx.so without one of its functions: which calls are still made, and whether the
// selection can go on.
TEST_F(Selection, MissingVrfctxFunctionsAndTheCloseRule) {
    platform.set_table(std::string("vrf red 42\n") + sessions);
    struct {
        const char *missing;
        // Without the init or the query function no context can be had, so the selection fails.
        // Without the close function the context is still obtained and used.
        bool fails;
    } cases[] = {{"vrfctx_api_init", true}, {"vrfctx_get_context_id", true},
                 {"vrfctx_api_close", false}};
    for (const auto &c : cases) {
        platform.use_libraries({{"libvrfctx.so", c.missing}});
        for (const auto &v : variants) {
            SCOPED_TRACE(std::string(v.label) + " without " + c.missing);
            unsetenv("QUEN_CONTEXT");
            unsetenv("QUEN_SSH_VRFID");
            outcome o = select(v, "red");
            lines expected{"open libvrfctx.so"};
            // Init and query run as a pair or not at all: if either is absent, the other is not
            // called.
            bool query_ran = !c.fails;
            if (query_ran) expected = expected + lines{"vrfctx_api_init", "vrfctx_get_context_id red"};
            // Without vrfctx_api_init, scp still logs vrfctx_api_close between opening and closing
            // the library, while sftp logs only the open and the close. If the close function
            // itself is absent, no variant can call it.
            bool close_called = std::string(c.missing) != "vrfctx_api_close" &&
                                (query_ran || !v.close_only_after_query);
            if (close_called) expected.push_back("vrfctx_api_close");
            expected.push_back("close libvrfctx.so");
            if (c.fails) {
                EXPECT_EQ(o.io.result, COPY_ERR_FAILED);
                EXPECT_EQ(o.io.err, v.bad);
                EXPECT_EQ(env(v.published), std::nullopt);
            } else {
                EXPECT_EQ(o.io.result, 0);
                EXPECT_EQ(o.io.err, "");
                EXPECT_EQ(env(v.published), "42");
                if (v.app) expected = expected + session_lookup("red", v.app);
            }
            EXPECT_EQ(platform.calls(), expected);
        }
    }
}

// An absent vrfctx library is not an error here, unlike a library that gives no context: the
// result is 0 and even debug prints nothing. The source interface path differs, since there the
// same absence makes the resolution fail.
TEST_F(Selection, WithoutVrfctxNothingIsPublishedAndTheSessionLookupStillRuns) {
    platform.set_table(std::string("vrf red 42\n") + sessions);
    platform.use_libraries({}, {"libvrfctx.so"});
    for (const auto &v : variants) {
        SCOPED_TRACE(v.label);
        setenv("QUEN_CONTEXT", "old", 1);
        setenv("QUEN_SSH_VRFID", "old", 1);
        outcome o = select(v, "red", 0, true);
        EXPECT_EQ(o.io.result, 0);
        EXPECT_FALSE(o.shortcut);
        EXPECT_EQ(o.io.out, "");
        EXPECT_EQ(o.io.err, "");
        EXPECT_EQ(env("QUEN_CONTEXT"), "old");
        EXPECT_EQ(env("QUEN_SSH_VRFID"), "old");
        if (v.app) {
            EXPECT_EQ(o.srcif.valid, 1u);
            EXPECT_STREQ(o.srcif.name, session_name(v.app).c_str());
            // The session lookup takes the VRF's name and not its id, so it can still succeed when
            // no context was obtained.
            EXPECT_EQ(platform.calls(), session_lookup("red", v.app));
        } else {
            expect_empty(o.srcif, v.label);
            EXPECT_EQ(platform.calls(), lines{});
        }
    }
}

TEST_F(Selection, ContextIdsArePublishedWhole) {
    // The largest value is the maximum of an unsigned 32-bit integer. Its ten digits must arrive
    // uncut, and not as a negative number.
    for (const char *id : {"42", "12345", "4294967295"}) {
        platform.set_table(std::string("vrf red ") + id + "\n" + sessions);
        for (const auto &v : variants) {
            SCOPED_TRACE(std::string(v.label) + " " + id);
            unsetenv("QUEN_CONTEXT");
            unsetenv("QUEN_SSH_VRFID");
            EXPECT_EQ(select(v, "red").io.result, 0);
            EXPECT_EQ(env(v.published), id);
            // Reads the log only to empty it, since this test does not look at the calls.
            platform.calls();
        }
    }
}

// Three sources compete, each with its own id: the interface's VRF blue gives 9, the named VRF red
// gives 3 and the shell gives 5. The published number therefore tells which one won.
TEST_F(Selection, SourceInterfaceGivesTheContextExceptInHttps) {
    platform.set_table("vrf default 1\nvrf red 3\nvrf blue 9\nif 7 eth7 vrf=blue\n" +
                       std::string(sessions));
    for (const auto &v : variants) {
        // A named VRF and, without one, the shell's context: the interface outranks both.
        for (const char *vrf : {"red", static_cast<const char *>(nullptr)}) {
            SCOPED_TRACE(std::string(v.label) + (vrf ? " vrf red" : " QUEN_CONTEXT 5"));
            setenv("QUEN_CONTEXT", "5", 1);
            unsetenv("QUEN_SSH_VRFID");
            outcome o = select(v, vrf, 7);
            EXPECT_EQ(o.io.result, 0);
            EXPECT_EQ(o.io.err, "");
            if (v.reads_ifindex) {
                EXPECT_FALSE(o.shortcut);
                EXPECT_EQ(env(v.published), "9");
                EXPECT_EQ(o.srcif.valid, 1u);
                EXPECT_STREQ(o.srcif.name, "eth7");
                // The log has no libsrcif.so entry: an interface given by index already fills
                // srcif, so no session lookup follows. Neither red nor default is queried by name.
                EXPECT_EQ(platform.calls(),
                          (lines{"open libifdir.so", "ifdir_name_by_index 7", "close libifdir.so",
                                 "open libifdir.so", "ifdir_iod_by_index 7", "close libifdir.so",
                                 "open libvrfctx.so", "vrfctx_api_init",
                                 "vrfctx_if_get_context_id 1007", "vrfctx_api_close",
                                 "close libvrfctx.so"}));
            } else if (vrf) {
                EXPECT_EQ(env("QUEN_CONTEXT"), "3");
                expect_empty(o.srcif, v.label);
                EXPECT_EQ(platform.calls(), vrf_query("red"));
            } else {
                EXPECT_TRUE(o.shortcut);
                EXPECT_EQ(env("QUEN_CONTEXT"), "5");
                EXPECT_EQ(platform.calls(), lines{});
            }
        }
    }
}

// eth7 is in no VRF, so its resolution fails. The request also names "default", which has a
// context, but the selection must not fall back on it.
TEST_F(Selection, FailedSourceInterfacePublishesNothing) {
    platform.set_table("vrf default 1\nif 7 eth7 vrf=none\n");
    for (const auto &v : variants) {
        // https does not read the index, so it would succeed here with the context of "default".
        if (!v.reads_ifindex) continue;
        SCOPED_TRACE(v.label);
        setenv("QUEN_CONTEXT", "old", 1);
        setenv("QUEN_SSH_VRFID", "old", 1);
        outcome o = select(v, "default", 7);
        EXPECT_EQ(o.io.result, COPY_ERR_FAILED);
        EXPECT_EQ(o.io.err, "failed to get vrf for source-interface eth7\n");
        EXPECT_EQ(env("QUEN_CONTEXT"), "old");
        EXPECT_EQ(env("QUEN_SSH_VRFID"), "old");
        EXPECT_EQ(platform_fixture::unbalanced(platform.calls()), "");
    }
}

// A session interface is optional: whatever keeps the lookup from finding one, the selection still
// returns 0 and publishes its context. Only debug makes the reason visible.
TEST_F(Selection, SessionLookupMessagesOnlyWithDebug) {
    // red's session interfaces are configured: a library lacking a function finds none.
    platform.set_table("vrf default 1\nvrf red 3\nsrcif red 5 ssh0\nsrcif red 4 web0\n");
    struct {
        const char *label;
        std::set<std::string> absent;
        std::map<std::string, std::string> variants;
        const char *vrf;
        const char *message;
    } cases[] = {
        {"libsrcif.so missing", {"libsrcif.so"}, {}, "red", "\n Failed to open libsrcif  library\n"},
        {"srcif_lookup missing", {}, {{"libsrcif.so", "srcif_lookup"}}, "red",
         "\n Configuration not found for the session vrf red\n"},
        {"srcif_partition_get missing", {}, {{"libsrcif.so", "srcif_partition_get"}}, "red",
         "\n Configuration not found for the session vrf red\n"},
        {"nothing configured", {}, {}, "default",
         "\n Configuration not found for the session vrf default\n"},
    };
    for (const auto &c : cases) {
        platform.use_libraries(c.variants, c.absent);
        for (const auto &v : variants) {
            for (bool debug : {false, true}) {
                SCOPED_TRACE(std::string(c.label) + " " + v.label + (debug ? " debug" : ""));
                unsetenv("QUEN_CONTEXT");
                unsetenv("QUEN_SSH_VRFID");
                outcome o = select(v, c.vrf, 0, debug);
                EXPECT_EQ(o.io.result, 0);
                EXPECT_EQ(o.io.out, "");
                // The && binds tighter than the ?:, so a message needs both debug and a variant
                // that does the lookup. https stays silent in every case.
                EXPECT_EQ(o.io.err, debug && v.app ? c.message : "");
                EXPECT_EQ(o.srcif.valid, 0u);
                // The comparison goes through std::string because == on two char pointers would
                // compare addresses and not text.
                EXPECT_EQ(env(v.published), c.vrf == std::string("red") ? "3" : "1");
                EXPECT_EQ(platform_fixture::unbalanced(platform.calls()), "");
            }
        }
    }
}

// 65539 is 65536 + 3, so its low 16 bits are 3, and 3 is what the log must show. The lookup is
// called directly here, without a selection around it.
TEST_F(Selection, SessionLookupPassesThePartitionsLow16Bits) {
    platform.set_table("partition 65539\nsrcif blue 5 eth3\n");
    source_interface s{};
    captured r = capture([&] { return fetra::lookup_session_source_interface(&s, "blue", 5, true); });
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(s.valid, 1u);
    EXPECT_STREQ(s.name, "eth3");
    EXPECT_EQ(platform.calls(), session_lookup("blue", 5, 3));

    source_interface none{};
    r = capture([&] { return fetra::lookup_session_source_interface(&none, "blue", 4, false); });
    // blue has a row for kind 5 only, so kind 4 finds nothing. The lookup then returns 1 and
    // leaves the structure untouched; a selection does not turn this into a failure.
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.err, "");
    expect_empty(none, "other application kind");
}

} // namespace
