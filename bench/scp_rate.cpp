// The cost of the library's SCP download against the bare client, in one run against the lab's
// server: a 64 MiB file through fetra_scp_get with the password held (platform client, routing
// context published, password dialogue relaying the progress) and through bare scp with key
// login inside the namespace. Both include the login. Prints the rates and their ratio.
//
//   bench_scp_rate [ROUNDS]     (root; default 3 rounds, the best of each is taken)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "../tests/e2e/support/lab.h"
#include "timing.h"
#include "core/command.h"
#include "core/spawn.h"
#include "fetra.h"

using namespace testing_support;
using bench::timed_quietly;

namespace {

constexpr std::size_t kSize = 64u << 20;

} // namespace

int main(int argc, char **argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    ssh_lab lab;
    if (!lab.ok()) {
        std::fprintf(stderr, "bench_scp_rate: %s\n", lab.error().c_str());
        return 1;
    }
    const std::string data = random_bytes(kSize);
    lab.put_remote("bench.bin", data);
    // Both clients know the host: the question is a first-contact cost, not a rate.
    lab.know_host();

    temp_dir local;
    kept_texts kept;
    const std::string password = lab.password(), user = lab.get("USER");
    const std::string remote = lab.get("REMOTE") + "/bench.bin", through_fetra = local.file("fetra.bin"),
                      bare = local.file("bare.bin");
    lab_environment env(lab.get("TABLE"), lab.get("BIN"));
    const copy_request req = lab_request(lab, kept, "bench.bin", through_fetra);
    g_terminal_password = password.c_str();

    const fetra::command bare_scp{{lab.get("KEY_BIN") + "/scp", "-q", user + "@127.0.0.1:" + remote, bare}};

    double best_fetra = 1e9, best_bare = 1e9;
    for (int i = 0; i < rounds; ++i) {
        int rc = 0;
        unlink(through_fetra.c_str());
        best_fetra = std::min(best_fetra, timed_quietly([&] { return fetra_scp_get(&req, nullptr); }, rc));
        if (rc != 0 || read_file(through_fetra) != data) {
            std::fprintf(stderr, "bench_scp_rate: the download through fetra_scp_get failed (%d)\n", rc);
            return 1;
        }
        unlink(bare.c_str());
        {
            inside_netns in(lab.get("NS"));
            best_bare = std::min(best_bare, timed_quietly([&] { return fetra::shell_status(fetra::run_command(bare_scp)); }, rc));
        }
        if (rc != 0 || read_file(bare) != data) {
            std::fprintf(stderr, "bench_scp_rate: the bare scp failed (%d)\n", rc);
            return 1;
        }
    }
    g_terminal_password = nullptr;

    const double mib = static_cast<double>(kSize) / (1 << 20);
    std::printf("64 MiB download, best of %d, login included\n", rounds);
    std::printf("  fetra_scp_get, password held: %6.3f s  %7.1f MiB/s\n", best_fetra, mib / best_fetra);
    std::printf("  bare scp, key login:          %6.3f s  %7.1f MiB/s\n", best_bare, mib / best_bare);
    std::printf("  ratio (fetra / bare rate):    %6.2f\n", best_bare / best_fetra);
    return 0;
}
