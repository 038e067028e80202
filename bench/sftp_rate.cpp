// The cost of the library's SFTP download against the bare client, in one run against the lab's
// server: a 64 MiB file through fetra_sftp_get with the password held (platform client,
// routing context published, password dialogue relaying the progress), through bare sftp with
// key login inside the namespace, and through the same sftp logging in by password, interleaved
// round by round. All include the login. Prints each round, the best and median of each, and their ratio. A small size shows
// what the login and the start cost alone.
//
//   bench_sftp_rate [ROUNDS] [MIB]     (root; default 5 rounds of each, 64 MiB)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "../tests/e2e/support/lab.h"
#include "timing.h"
#include "core/command.h"
#include "core/spawn.h"
#include "fetra.h"

using namespace testing_support;
using bench::best;
using bench::median;
using bench::timed_quietly;

int main(int argc, char **argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const std::size_t size = (argc > 2 ? static_cast<std::size_t>(std::max(0, std::atoi(argv[2]))) : 64u) << 20;
    ssh_lab lab;
    if (!lab.ok()) {
        std::fprintf(stderr, "bench_sftp_rate: %s\n", lab.error().c_str());
        return 1;
    }
    const std::string data = random_bytes(size);
    lab.put_remote("bench.bin", data);
    // Both clients know the host: the question is a first-contact cost, not a rate.
    lab.know_host();

    temp_dir local;
    kept_texts kept;
    const std::string password = lab.password(), user = lab.get("USER");
    const std::string remote = lab.get("REMOTE") + "/bench.bin", through_fetra = local.file("fetra.bin");
    lab_environment env(lab.get("TABLE"), lab.get("BIN"));
    const copy_request req = lab_request(lab, kept, "bench.bin", through_fetra);
    g_terminal_password = password.c_str();

    const std::string bare = local.file("bare.bin");
    const fetra::command bare_sftp{
        {lab.get("KEY_BIN") + "/sftp", "-q", "-o", "BatchMode=yes", user + "@127.0.0.1:" + remote, bare}};
    // The same client logging in by password, the prompt answered by the library's dialogue:
    // what the password login costs by itself, apart from the rest of the call.
    std::vector<std::string> typed_words = {lab.get("BIN") + "/sftp", "-o", "BatchMode=no", user + "@127.0.0.1:" + remote,
                                            bare};
    std::vector<char *> typed;
    for (std::string &w : typed_words) typed.push_back(w.data());
    typed.push_back(nullptr);

    struct contender {
        const char *name;
        std::string file;
        bool in_namespace;
        std::function<int()> run;
        std::vector<double> seconds;
    } contenders[] = {
        {"fetra_sftp_get, password held", through_fetra, false, [&] { return fetra_sftp_get(&req); }, {}},
        {"bare sftp, key login", bare, true,
         [&] { return fetra::shell_status(fetra::run_command(bare_sftp)); }, {}},
        {"bare sftp, password typed", bare, true,
         [&] { return invoke_with_term_and_feed_password(typed.data(), password.c_str()); }, {}},
    };
    for (int i = 0; i < rounds; ++i) {
        for (contender &c : contenders) {
            int rc = 0;
            unlink(c.file.c_str());
            {
                std::optional<inside_netns> in;
                if (c.in_namespace) in.emplace(lab.get("NS"));
                c.seconds.push_back(timed_quietly(c.run, rc));
            }
            if (rc != 0 || read_file(c.file) != data) {
                std::fprintf(stderr, "bench_sftp_rate: %s failed (%d)\n", c.name, rc);
                return 1;
            }
        }
    }
    g_terminal_password = nullptr;

    const double mib = static_cast<double>(size) / (1 << 20);
    std::printf("%.0f MiB SFTP download, %d interleaved rounds, login included\n", mib, rounds);
    for (int i = 0; i < rounds; ++i) {
        std::printf("  round %2d:", i + 1);
        for (const contender &c : contenders) std::printf("  %.3f s", c.seconds[static_cast<std::size_t>(i)]);
        std::printf("\n");
    }
    for (const contender &c : contenders) {
        std::printf("  %-31s best %6.3f s (%7.1f MiB/s), median %6.3f s\n", c.name, best(c.seconds),
                    mib / best(c.seconds), median(c.seconds));
    }
    const auto &f = contenders[0].seconds, &k = contenders[1].seconds, &t = contenders[2].seconds;
    std::printf("  time ratio fetra / bare key:    best %6.3f, median %6.3f\n",
                best(f) / best(k), median(f) / median(k));
    std::printf("  time ratio fetra / bare typed:  best %6.3f, median %6.3f\n",
                best(f) / best(t), median(f) / median(t));
    return 0;
}
