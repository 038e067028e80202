// Source interface resolution, the interface-address step, the IP version trace and the
// platform-library helper, against the stand-in platform libraries.
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <ifaddrs.h>
#include <net/if.h>
#include <string>
#include <vector>

#include "netctx/netctx.h"
#include "netctx/platform_library.h"
#include "platform_fixture.h"
#include "platform_netlibs.h"
#include "support.h"

using namespace testing_support;
using fetra::source_interface;
using lines = std::vector<std::string>;

namespace {

// The rows differ in what resolution can get from them: 5 is up with both address versions, 6 is
// in no VRF, 7 names a VRF that no row defines, 8 is down although it has addresses, and 9 has no
// address but states its own descriptor. Where iod= is absent the logs show 1000 plus the index,
// so index 5 gives 1005 while index 9 gives 77.
constexpr const char *table =
    "vrf default 1\n"
    "vrf red 3\n"
    "if 5 eth5 vrf=red up ipv4=192.0.2.1 ipv6=2001:db8::5\n"
    "if 6 eth6 vrf=none\n"
    "if 7 eth7 vrf=gone\n"
    "if 8 eth8 vrf=red down ipv4=192.0.2.8 ipv6=2001:db8::8\n"
    "if 9 eth9 vrf=red up iod=77\n"
    "if 10 long10 up ipv6=0000:0000:0000:0000:0000:ffff:255.255.255.255\n";

// Keeps the return value and both output streams next to the two output parameters, so a test can
// also check what a failed call left in them.
struct resolved {
    captured io;
    source_interface srcif;
    uint32_t context_id;
};

// Runs one resolution from a request that holds nothing but the index and the debug flag.
resolved resolve(uint32_t ifindex, bool debug) {
    copy_request req{};
    req.src_ifindex = ifindex;
    req.debug = debug;
    // Zeroed first, so a context_id of 0 or a valid of 0 after the call means the resolver did not
    // set it.
    resolved r{};
    r.io = capture([&] { return fetra::resolve_source_interface(&r.srcif, &r.context_id, &req); });
    return r;
}

struct addressed {
    captured io;
    source_interface srcif;
    char text[fetra::address_text_size];
};

// Starts at the interface-address step without resolving an index first, so the cases can name an
// interface the table lacks, such as eth4.
addressed address_of(const char *name, int version, bool debug) {
    addressed a{};
    // The step is entered with the interface marked valid, as a successful name lookup leaves it.
    // A 0 seen afterwards was therefore written by the step itself.
    a.srcif.valid = 1;
    // The copy has no bound, so a name used here must fit srcif.name with its terminating null.
    std::strcpy(a.srcif.name, name);
    a.io = capture([&] { return fetra::resolve_interface_address(&a.srcif, version, debug, a.text); });
    return a;
}

// Loads the shared table before each test. A test that needs other rows calls set_table again, and
// one that needs other libraries calls use_libraries.
class Resolution : public ::testing::Test {
  protected:
    platform_fixture platform;
    void SetUp() override { platform.set_table(table); }
};

TEST_F(Resolution, IndexGivesNameAndContext) {
    resolved r = resolve(5, true);
    EXPECT_EQ(r.io.result, 0);
    EXPECT_EQ(r.io.out, "");
    EXPECT_EQ(r.io.err, "");
    EXPECT_EQ(r.srcif.valid, 1u);
    EXPECT_STREQ(r.srcif.name, "eth5");
    EXPECT_EQ(r.context_id, 3u);
    // The order is part of the expectation: the name comes first, then the descriptor, then the
    // context that vrfctx gives for that descriptor. Each step opens and closes its own library,
    // which is why libifdir.so appears twice.
    EXPECT_EQ(platform.calls(),
              (lines{"open libifdir.so", "ifdir_name_by_index 5", "close libifdir.so",
                     "open libifdir.so", "ifdir_iod_by_index 5", "close libifdir.so",
                     "open libvrfctx.so", "vrfctx_api_init", "vrfctx_if_get_context_id 1005",
                     "vrfctx_api_close", "close libvrfctx.so"}));

    // The descriptor reaches vrfctx as the directory gave it.
    r = resolve(9, false);
    EXPECT_EQ(r.io.result, 0);
    EXPECT_EQ(r.context_id, 3u);
    lines calls = platform.calls();
    // Reading the log also empties it, so these 11 entries belong to the second resolution alone.
    // The size is asserted before indexing because a shorter log would make calls[8] read past the
    // end.
    ASSERT_EQ(calls.size(), 11u);
    EXPECT_EQ(calls[8], "vrfctx_if_get_context_id 77");
}

// Stops the resolution at each of its steps in turn and checks what it prints, what it has filled
// in by then and whether it closed what it opened.
TEST_F(Resolution, SourceInterfaceFailures) {
    struct {
        const char *label;
        uint32_t ifindex;
        // Maps a library to the one function its test build lacks. The absent set below removes
        // whole libraries instead.
        std::map<std::string, std::string> variants;
        std::set<std::string> absent;
        const char *message;
        bool always;           // printed whatever debug says
        // Becomes 1 as soon as the name is known, so later failures leave it at 1. Index 6 ends
        // with COPY_ERR_FAILED and valid 1, hence valid alone does not tell that the resolution
        // succeeded.
        unsigned valid;        // where the resolution stopped
        bool vrfctx_closed_api;
    } cases[] = {
        {"no ifdir", 5, {}, {"libifdir.so"}, "\n Failed to open ifdir library\n", false, 0, false},
        {"unknown index", 4, {}, {}, "\n Failed to convert ifindex to ifsrc\n", false, 0, false},
        {"no name function", 5, {{"libifdir.so", "ifdir_name_by_index"}}, {},
         "\n Failed to convert ifindex to ifsrc\n", false, 0, false},
        {"no iod function", 5, {{"libifdir.so", "ifdir_iod_by_index"}}, {},
         "\n Failed to convert ifindex to iod\n", false, 1, false},
        {"no vrfctx", 5, {}, {"libvrfctx.so"}, "\n Failed to open vrfctx library\n", false, 1, false},
        {"in no vrf", 6, {}, {}, "failed to get vrf for source-interface eth6\n", true, 1, true},
        {"vrf unknown to vrfctx", 7, {}, {}, "failed to get vrf for source-interface eth7\n", true,
         1, true},
        {"no vrfctx init", 5, {{"libvrfctx.so", "vrfctx_api_init"}}, {},
         "failed to get vrf for source-interface eth5\n", true, 1, true},
        {"no vrfctx query", 5, {{"libvrfctx.so", "vrfctx_if_get_context_id"}}, {},
         "failed to get vrf for source-interface eth5\n", true, 1, true},
    };
    for (const auto &c : cases) {
        platform.use_libraries(c.variants, c.absent);
        for (bool debug : {false, true}) {
            SCOPED_TRACE(std::string(c.label) + (debug ? " debug" : ""));
            resolved r = resolve(c.ifindex, debug);
            EXPECT_EQ(r.io.result, COPY_ERR_FAILED);
            EXPECT_EQ(r.io.out, "");
            // The || binds tighter than the ?:, so the message is expected if either flag is set.
            // With index 4 and debug off nothing is printed, while index 6 prints its message in
            // both rounds.
            EXPECT_EQ(r.io.err, debug || c.always ? c.message : "");
            // No failure may leave a context behind, even one that comes after the name and
            // descriptor were found.
            EXPECT_EQ(r.context_id, 0u);
            EXPECT_EQ(r.srcif.valid, c.valid);
            lines calls = platform.calls();
            // An empty string means that the opens and closes in the log pair up, which has to
            // hold on the failing paths too.
            EXPECT_EQ(platform_fixture::unbalanced(calls), "");
            // vrfctx_api_close follows every opening of vrfctx, the query run or not.
            bool closed_api = std::find(calls.begin(), calls.end(), "vrfctx_api_close") != calls.end();
            EXPECT_EQ(closed_api, c.vrfctx_closed_api);
        }
    }
}

// Follows an up interface through both address libraries. Finding no address of the requested
// version is not an error: the result stays 0, but valid drops to 0 so that no source address is
// used.
TEST_F(Resolution, UpInterfaceGivesItsAddressOfTheServersVersion) {
    struct {
        const char *name;
        const char *iod;
        int version;
        const char *text;
        unsigned valid;
    } cases[] = {
        {"eth5", "1005", 4, "192.0.2.1", 1},
        {"eth5", "1005", 6, "2001:db8::5", 1},
        // The longest text of an IPv6 address (45 characters) is held whole.
        {"long10", "1010", 6, "0000:0000:0000:0000:0000:ffff:255.255.255.255", 1},
        // No address of that version: no source address, and nothing said.
        {"eth9", "77", 4, "", 0},
        {"eth9", "77", 6, "", 0},
        {"long10", "1010", 4, "", 0},
    };
    for (const auto &c : cases) {
        for (bool debug : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + " v" + std::to_string(c.version));
            addressed a = address_of(c.name, c.version, debug);
            EXPECT_EQ(a.io.result, 0);
            EXPECT_EQ(a.io.out, "");
            EXPECT_EQ(a.io.err, "");
            EXPECT_EQ(a.srcif.valid, c.valid);
            EXPECT_STREQ(a.text, c.text);
            // Both address libraries follow one naming scheme, so the expected log is built from
            // the version: 6 gives libaddr6.so and addr6_get_local_addr.
            std::string lib = "libaddr" + std::to_string(c.version) + ".so";
            std::string fn = "addr" + std::to_string(c.version);
            lines expected{"open libifdir.so", std::string("ifdir_iod_by_name ") + c.name,
                           std::string("ifdir_iod_is_up ") + c.iod, "close libifdir.so",
                           "open " + lib, fn + "_api_init", fn + "_get_local_addr " + c.iod};
            // The address is turned into text only when one was found. The API and the library are
            // closed in both cases, so eth9 logs one line fewer than eth5.
            if (c.valid) expected.push_back(fn + "_print_addr");
            expected.push_back(fn + "_api_close");
            expected.push_back("close " + lib);
            EXPECT_EQ(platform.calls(), expected);
        }
    }
}

TEST_F(Resolution, DownInterfaceGetsNoAddressAndNeedsNoAddressLibrary) {
    // With both address libraries absent, a step that tried to open one before checking the state
    // would fail. Success here proves that the state is checked first.
    platform.use_libraries({}, {"libaddr4.so", "libaddr6.so"});
    for (int version : {4, 6}) {
        for (bool debug : {false, true}) {
            SCOPED_TRACE("v" + std::to_string(version) + (debug ? " debug" : ""));
            addressed a = address_of("eth8", version, debug);
            EXPECT_EQ(a.io.result, 0);
            // This notice goes to stdout and the result stays 0, unlike the failure messages,
            // which go to stderr.
            EXPECT_EQ(a.io.out, debug ? " The interface is down.Byepassing the interface\n" : "");
            EXPECT_EQ(a.io.err, "");
            EXPECT_EQ(a.srcif.valid, 0u);
            EXPECT_STREQ(a.text, "");
            // Only valid is cleared. The name stays, so a caller must test valid and not look for
            // an empty name.
            EXPECT_STREQ(a.srcif.name, "eth8");
            EXPECT_EQ(platform.calls(), (lines{"open libifdir.so", "ifdir_iod_by_name eth8",
                                               "ifdir_iod_is_up 1008", "close libifdir.so"}));
        }
    }
}

// A version that is neither 4 nor 6 opens no address library. eth5 is up and has both kinds of
// address, so the empty text comes from the version alone. Valid stays 1 here, so it does not
// promise that there is an address text.
TEST_F(Resolution, OtherIpVersionKeepsTheInterfaceWithoutAnAddress) {
    addressed a = address_of("eth5", 0, true);
    EXPECT_EQ(a.io.result, 0);
    EXPECT_EQ(a.srcif.valid, 1u);
    EXPECT_STREQ(a.text, "");
    EXPECT_EQ(platform_fixture::opened(platform.calls()), lines{"libifdir.so"});
}

// Covers the failures of the directory part and then of the address part. A library that cannot be
// opened is mentioned only with debug, while a function that cannot be found is reported in both
// modes.
TEST_F(Resolution, InterfaceAddressFailures) {
    struct {
        const char *label;
        const char *name;
        int version;
        std::map<std::string, std::string> variants;
        std::set<std::string> absent;
        const char *message;
        bool always;
    } cases[] = {
        {"no ifdir", "eth5", 4, {}, {"libifdir.so"}, "\n Failed to open ifdir library\n", false},
        {"no iod by name", "eth5", 4, {{"libifdir.so", "ifdir_iod_by_name"}}, {},
         "\n Null function pointer during ip res\n", true},
        {"no is up", "eth5", 6, {{"libifdir.so", "ifdir_iod_is_up"}}, {},
         "\n Null function pointer during ip res\n", true},
        {"unknown name", "eth4", 4, {}, {}, "\n Failed to convert ifname to iod\n", false},
        {"no addr4", "eth5", 4, {}, {"libaddr4.so"}, "\n Failed to open libaddr4 library\n", false},
        {"no addr6", "eth5", 6, {}, {"libaddr6.so"}, "\n Failed to open libaddr6 library\n", false},
        {"no addr4 print", "eth5", 4, {{"libaddr4.so", "addr4_print_addr"}}, {},
         "\n Null function pointer during ip res\n", true},
        {"no addr4 close", "eth5", 4, {{"libaddr4.so", "addr4_api_close"}}, {},
         "\n Null function pointer during ip res\n", true},
        {"no addr6 get", "eth5", 6, {{"libaddr6.so", "addr6_get_local_addr"}}, {},
         "\n Null function pointer during ipv6 res\n", true},
        {"no addr6 init", "eth5", 6, {{"libaddr6.so", "addr6_api_init"}}, {},
         "\n Null function pointer during ipv6 res\n", true},
    };
    for (const auto &c : cases) {
        platform.use_libraries(c.variants, c.absent);
        for (bool debug : {false, true}) {
            SCOPED_TRACE(std::string(c.label) + (debug ? " debug" : ""));
            addressed a = address_of(c.name, c.version, debug);
            EXPECT_EQ(a.io.result, COPY_ERR_FAILED);
            EXPECT_EQ(a.io.out, "");
            EXPECT_EQ(a.io.err, debug || c.always ? c.message : "");
            EXPECT_STREQ(a.text, "");
            lines calls = platform.calls();
            EXPECT_EQ(platform_fixture::unbalanced(calls), "");
            // An address library lacking a function is never called at all.
            for (const auto &l : calls) EXPECT_EQ(l.rfind("addr", 0), std::string::npos) << l;
        }
    }
}

// A table with a line the platform does not understand says where, and answers as empty.
TEST_F(Resolution, MalformedTableIsReportedAndKnowsNothing) {
    platform.set_table("vrf red 3\nif 5 eth5 vrf=red speed=fast\n");
    resolved r = resolve(5, false);
    EXPECT_EQ(r.io.result, COPY_ERR_FAILED);
    EXPECT_EQ(r.io.err, "platform table " + platform.table + ":2: not understood\n");
}

// The host's own table: lo through the stand-ins, found by bare name as in the product.
TEST(HostTable, LoopbackResolvesToItsNameStateAndAddress) {
    // With neither a table nor a library directory named in the environment, the libraries have to
    // answer from the host's real interfaces. The expected values are read from the system below,
    // since they differ between machines.
    scoped_env no_table("FETRA_PLATFORM_TABLE", std::nullopt);
    scoped_env no_libdir("FETRA_TEST_PLATFORM_LIBDIR", std::nullopt);
    unsigned index = if_nametoindex("lo");
    ASSERT_NE(index, 0u);
    bool up = false;
    std::string ipv4;
    ifaddrs *list = nullptr;
    ASSERT_EQ(getifaddrs(&list), 0);
    for (ifaddrs *a = list; a; a = a->ifa_next) {
        // getifaddrs gives an entry for each address, so lo can occur several times, once per
        // family and address.
        if (std::strcmp(a->ifa_name, "lo") != 0) continue;
        up = (a->ifa_flags & IFF_UP) != 0;
        // ifa_addr may be null for an interface without an address, so it is tested before the
        // family is read. Only the first IPv4 address is kept.
        if (a->ifa_addr && a->ifa_addr->sa_family == AF_INET && ipv4.empty()) {
            char text[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(a->ifa_addr)->sin_addr, text,
                      sizeof text);
            ipv4 = text;
        }
    }
    // The list can go now, because ipv4 holds its own copy of the text and up is a plain value.
    freeifaddrs(list);

    resolved r = resolve(index, true);
    ASSERT_EQ(r.io.result, 0) << r.io.err;
    EXPECT_STREQ(r.srcif.name, "lo");
    EXPECT_EQ(r.context_id, 1u);

    addressed a = address_of("lo", 4, false);
    EXPECT_EQ(a.io.result, 0) << a.io.err;
    // Both conditions are needed: a loopback that is down, or one without an IPv4 address, must
    // give valid 0 and an empty text.
    EXPECT_EQ(a.srcif.valid, up && !ipv4.empty() ? 1u : 0u);
    EXPECT_EQ(a.text, up ? ipv4 : "");
}

// Covers both kinds of literal and a host name, for which the answer is 4. The version is returned
// with or without debug, which decides only whether the trace line reaches stdout.
TEST(IpVersion, TracedOnlyWithDebug) {
    captured r = capture([] { return fetra::query_ip_version("2001:db8::1", true); });
    EXPECT_EQ(r.result, 6);
    EXPECT_EQ(r.out, "uriparse status:0x0, ip_version:6\n");
    r = capture([] { return fetra::query_ip_version("192.0.2.1", true); });
    EXPECT_EQ(r.result, 4);
    EXPECT_EQ(r.out, "uriparse status:0x0, ip_version:4\n");
    r = capture([] { return fetra::query_ip_version("host.example", false); });
    EXPECT_EQ(r.result, 4);
    EXPECT_EQ(r.out, "");
}

TEST(PlatformLibrary, ReportsAMissingFunctionOnceAndClosesOnEveryPath) {
    platform_fixture platform;
    // Takes away just the close function, so that one library offers both a lookup that succeeds
    // and one that fails.
    platform.use_libraries({{"libvrfctx.so", "vrfctx_api_close"}});
    {
        fetra::platform_library lib("libvrfctx.so");
        ASSERT_TRUE(lib.is_open());
        EXPECT_NE(FETRA_LOOKUP(lib, vrfctx_api_init), nullptr);
        EXPECT_EQ(lib.pending_error(), nullptr);
        EXPECT_EQ(FETRA_LOOKUP(lib, vrfctx_api_close), nullptr);
        EXPECT_NE(lib.pending_error(), nullptr);
        // Reading the error clears it, so a second read without a new lookup gives null.
        EXPECT_EQ(lib.pending_error(), nullptr);
        // An error left pending by an earlier step is not the next step's.
        FETRA_LOOKUP(lib, vrfctx_api_close);
    }
    {
        fetra::platform_library lib("libvrfctx.so");
        EXPECT_NE(FETRA_LOOKUP(lib, vrfctx_get_context_id), nullptr);
        EXPECT_EQ(lib.pending_error(), nullptr);
        // Closes before the destructor runs. The log at the end has one close for this block, so
        // the destructor must not close a second time, and a lookup after the close gives null.
        lib.close();
        EXPECT_FALSE(lib.is_open());
        EXPECT_EQ(FETRA_LOOKUP(lib, vrfctx_get_context_id), nullptr);
    }
    {
        fetra::platform_library lib("libnothere.so");
        EXPECT_FALSE(lib.is_open());
        // A failed open shows only through is_open(); it leaves no pending error for a later step
        // to mistake for its own.
        EXPECT_EQ(lib.pending_error(), nullptr);
    }
    // Two pairs for three objects: the library that could not be opened logs neither an open nor a
    // close. Lookups are not logged either.
    EXPECT_EQ(platform.calls(), (lines{"open libvrfctx.so", "close libvrfctx.so",
                                       "open libvrfctx.so", "close libvrfctx.so"}));
}

} // namespace
