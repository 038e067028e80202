// The cost of the library's SFTP download against the bare client, in one run against the lab's
// server: a 64 MiB file through fetra_sftp_get with the password held (platform client,
// routing context published, password dialogue relaying the progress) and through bare sftp
// with key login inside the namespace, the two interleaved round by round. Both include the
// login. Prints each round, the best and median of each, and their ratio.
//
//   bench_sftp_rate [ROUNDS]     (root; default 5 rounds of each)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <vector>

#include "../tests/e2e/support/lab.h"
#include "core/command.h"
#include "core/spawn.h"
#include "fetra.h"

using namespace testing_support;
using clock_type = std::chrono::steady_clock;

namespace {

constexpr std::size_t kSize = 64u << 20;

// Runs call with standard output sent to /dev/null (the relayed progress); seconds taken.
template <class Call>
double timed_quietly(Call &&call, int &result) {
    std::fflush(stdout);
    int saved = dup(1), null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    dup2(null, 1);
    const auto start = clock_type::now();
    result = call();
    const double seconds = std::chrono::duration<double>(clock_type::now() - start).count();
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    close(null);
    return seconds;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

} // namespace

int main(int argc, char **argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    ssh_lab lab;
    if (!lab.ok()) {
        std::fprintf(stderr, "bench_sftp_rate: %s\n", lab.error().c_str());
        return 1;
    }
    const std::string data = random_bytes(kSize);
    lab.put_remote("bench.bin", data);
    // Both clients know the host: the question is a first-contact cost, not a rate.
    write_file(lab.get("KNOWN_HOSTS"), read_file(lab.get("TRUE_KNOWN_HOSTS")), 0600);
    lab.know_host_for_keys();

    temp_dir local;
    const std::string password = lab.password(), user = lab.get("USER"), vrf = lab.get("VRF");
    const std::string remote = lab.get("REMOTE") + "/bench.bin", through_fetra = local.file("fetra.bin"),
                      bare = local.file("bare.bin");
    scoped_env table("FETRA_PLATFORM_TABLE", lab.get("TABLE"));
    scoped_env libdir("FETRA_TEST_PLATFORM_LIBDIR", build_path("platform"));
    scoped_env tools("FETRA_TEST_TOOLS_DIR", build_path("platform/bin"));
    scoped_env path("PATH", lab.get("BIN") + ":/usr/bin:/bin:/usr/sbin:/sbin");

    copy_request req = {};
    req.user = user.c_str();
    req.server = "127.0.0.1";
    req.remote_path = remote.c_str();
    req.local_path = through_fetra.c_str();
    req.vrf = vrf.c_str();
    g_terminal_password = password.c_str();

    const fetra::command bare_sftp{
        {lab.get("KEY_BIN") + "/sftp", "-q", "-o", "BatchMode=yes", user + "@127.0.0.1:" + remote, bare}};

    std::vector<double> with_fetra, without;
    for (int i = 0; i < rounds; ++i) {
        int rc = 0;
        unlink(through_fetra.c_str());
        with_fetra.push_back(timed_quietly([&] { return fetra_sftp_get(&req); }, rc));
        if (rc != 0 || read_file(through_fetra) != data) {
            std::fprintf(stderr, "bench_sftp_rate: the download through fetra_sftp_get failed (%d)\n", rc);
            return 1;
        }
        unlink(bare.c_str());
        {
            inside_netns in(lab.get("NS"));
            without.push_back(timed_quietly([&] { return fetra::shell_status(fetra::run_command(bare_sftp)); }, rc));
        }
        if (rc != 0 || read_file(bare) != data) {
            std::fprintf(stderr, "bench_sftp_rate: the bare sftp failed (%d)\n", rc);
            return 1;
        }
    }
    g_terminal_password = nullptr;

    const double mib = static_cast<double>(kSize) / (1 << 20);
    std::printf("64 MiB SFTP download, %d interleaved rounds, login included\n", rounds);
    for (int i = 0; i < rounds; ++i)
        std::printf("  round %d: fetra_sftp_get %.3f s, bare sftp %.3f s\n", i + 1, with_fetra[i], without[i]);
    const double best_fetra = *std::min_element(with_fetra.begin(), with_fetra.end());
    const double best_bare = *std::min_element(without.begin(), without.end());
    std::printf("  fetra_sftp_get, password held: best %6.3f s (%7.1f MiB/s), median %6.3f s\n", best_fetra,
                mib / best_fetra, median(with_fetra));
    std::printf("  bare sftp, key login:          best %6.3f s (%7.1f MiB/s), median %6.3f s\n", best_bare,
                mib / best_bare, median(without));
    std::printf("  time ratio fetra / bare:       best %6.3f, median %6.3f\n", best_fetra / best_bare,
                median(with_fetra) / median(without));
    return 0;
}
