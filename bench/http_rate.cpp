// The cost of the library's HTTP download against bare curl, in one run against a real web
// server in the lab's namespace, the two interleaved round by round: a 256 MiB file through
// fetra_http_get (platform curl: routing context published, namespace entered, stock curl run)
// and through bare curl of the same URL run inside the namespace; then 200 downloads of a 1 KiB
// file each way. Prints the times, the large file's ratio and the small files' overhead per call.
//
//   bench_http_rate [ROUNDS]     (root; default 5 rounds of the large file, the best is taken)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "../tests/e2e/support/lab.h"
#include "timing.h"
#include "../tests/e2e/support/webserver.h"
#include "core/command.h"
#include "core/spawn.h"
#include "fetra.h"

using namespace testing_support;
using bench::median;
using bench::timed_quietly;

namespace {

// Times the same downloads through fetra_http_get and through plain curl, in turns, so that drift
// in the machine's load touches both alike. Both files' contents stay in memory and the copies are
// compared with them after the clock has stopped; a wrong status or a differing copy ends the run
// with 1 before a figure is printed. One copy_request serves all the library calls, with only its
// remote path changed between them. The large file gives best and median times, the small one a
// mean cost per call.
constexpr std::size_t kLarge = 256u << 20, kSmall = 1024;
constexpr int kSmallCalls = 200;

} // namespace

int main(int argc, char **argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    ssh_lab lab;
    if (!lab.ok()) {
        std::fprintf(stderr, "bench_http_rate: %s\n", lab.error().c_str());
        return 1;
    }
    web_server web(lab.get("NS"));
    if (!web.ok()) {
        std::fprintf(stderr, "bench_http_rate: %s\n", web.error().c_str());
        return 1;
    }
    const std::string large = random_bytes(kLarge), small = random_bytes(kSmall);
    web.put_file("large.bin", large);
    web.put_file("small.bin", small);

    temp_dir local;
    const std::string vrf = lab.get("VRF"), through_fetra = local.file("fetra.bin"), bare = local.file("bare.bin");
    lab_environment env(lab.get("TABLE"));

    std::string remote;
    copy_request req = {};
    req.server = "127.0.0.1";
    req.port = 8080;
    req.local_path = through_fetra.c_str();
    req.vrf = vrf.c_str();
    auto fetra_get = [&](const char *name) {
        remote = std::string("/files/") + name;
        req.remote_path = remote.c_str();
        return fetra_http_get(&req);
    };
    auto bare_get = [&](const char *name) {
        const fetra::command cmd{{"curl", "-f", std::string("127.0.0.1:8080/files/") + name, "-o", bare}};
        inside_netns in(lab.get("NS"));
        return fetra::shell_status(fetra::run_command(cmd));
    };

    std::vector<double> fetra_large, bare_large;
    for (int i = 0; i < rounds; ++i) {
        int rc = 0;
        unlink(through_fetra.c_str());
        fetra_large.push_back(timed_quietly([&] { return fetra_get("large.bin"); }, rc, true));
        if (rc != 0 || read_file(through_fetra) != large) {
            std::fprintf(stderr, "bench_http_rate: the download through fetra_http_get failed (%d)\n", rc);
            return 1;
        }
        unlink(bare.c_str());
        bare_large.push_back(timed_quietly([&] { return bare_get("large.bin"); }, rc, true));
        if (rc != 0 || read_file(bare) != large) {
            std::fprintf(stderr, "bench_http_rate: the bare curl failed (%d)\n", rc);
            return 1;
        }
    }

    double fetra_small = 0, bare_small = 0;
    for (int i = 0; i < kSmallCalls; ++i) {
        int rc_fetra = 0, rc_bare = 0;
        fetra_small += timed_quietly([&] { return fetra_get("small.bin"); }, rc_fetra, true);
        bare_small += timed_quietly([&] { return bare_get("small.bin"); }, rc_bare, true);
        if (rc_fetra != 0 || rc_bare != 0 || read_file(through_fetra) != small || read_file(bare) != small) {
            std::fprintf(stderr, "bench_http_rate: a small download failed (%d, %d)\n", rc_fetra, rc_bare);
            return 1;
        }
    }

    const double mib = static_cast<double>(kLarge) / (1 << 20);
    const double best_fetra = bench::best(fetra_large), best_bare = bench::best(bare_large);
    std::printf("256 MiB HTTP download over loopback, %d rounds interleaved\n", rounds);
    std::printf("  fetra_http_get, platform curl: best %6.3f s (%7.1f MiB/s), median %6.3f s\n", best_fetra,
                mib / best_fetra, median(fetra_large));
    std::printf("  bare curl in the namespace:    best %6.3f s (%7.1f MiB/s), median %6.3f s\n", best_bare,
                mib / best_bare, median(bare_large));
    std::printf("  time over the bare client:     best %+5.1f %%, median %+5.1f %%\n",
                (best_fetra / best_bare - 1) * 100, (median(fetra_large) / median(bare_large) - 1) * 100);
    std::printf("%d downloads of 1 KiB each, interleaved\n", kSmallCalls);
    std::printf("  fetra_http_get: %6.2f ms a call\n", fetra_small / kSmallCalls * 1000);
    std::printf("  bare curl:      %6.2f ms a call\n", bare_small / kSmallCalls * 1000);
    std::printf("  overhead:       %6.2f ms a call (ratio %.2f)\n", (fetra_small - bare_small) / kSmallCalls * 1000,
                fetra_small / bare_small);
    return 0;
}
