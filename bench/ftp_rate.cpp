// The cost of the library's FTP download against curl, in one run against the lab's vsftpd: a
// 256 MiB file through fetra_ftp_get (platform tool, entering the namespace from its VRF word)
// and through `curl ftp://` inside the namespace, interleaved round by round. Both include the
// login. Prints the times, the rates and their ratio.
//
//   bench_ftp_rate [ROUNDS]     (root; default 5 rounds; the best and the median of each)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "../tests/e2e/support/lab.h"
#include "timing.h"
#include "core/command.h"
#include "core/spawn.h"
#include "fetra.h"

using namespace testing_support;
using bench::median;
using bench::timed_quietly;

namespace {

constexpr std::size_t kSize = 256u << 20;

} // namespace

int main(int argc, char **argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    ssh_lab lab;
    if (!lab.ok() || !lab.start_ftp()) {
        std::fprintf(stderr, "bench_ftp_rate: %s\n", lab.error().c_str());
        return 1;
    }
    const std::string data = random_bytes(kSize);
    lab.put_remote("bench.bin", data);

    temp_dir local;
    kept_texts kept;
    const std::string password = lab.password(), user = lab.get("USER");
    const std::string remote = lab.get("REMOTE") + "/bench.bin", through_fetra = local.file("fetra.bin"),
                      by_curl = local.file("curl.bin"), netrc = local.file("netrc");
    // curl reads the credentials from a file, so that no command line shows the password.
    write_file(netrc, "machine 127.0.0.1 login " + user + " password " + password + "\n", 0600);
    lab_environment env(lab.get("FTP_TABLE"));
    copy_request req = lab_request(lab, kept, "bench.bin", through_fetra);
    req.password = password.c_str();

    const fetra::command curl{{"curl", "-sS", "--fail", "--netrc-file", netrc, "-o", by_curl,
                               "ftp://127.0.0.1/%2F" + remote.substr(1)}};

    std::vector<double> fetra_times, curl_times;
    for (int i = 0; i < rounds; ++i) {
        int rc = 0;
        unlink(through_fetra.c_str());
        fetra_times.push_back(timed_quietly([&] { return fetra_ftp_get(&req); }, rc));
        if (rc != 0 || read_file(through_fetra) != data) {
            std::fprintf(stderr, "bench_ftp_rate: the download through fetra_ftp_get failed (%d)\n", rc);
            return 1;
        }
        unlink(by_curl.c_str());
        {
            inside_netns in(lab.get("NS"));
            curl_times.push_back(timed_quietly([&] { return fetra::shell_status(fetra::run_command(curl)); }, rc));
        }
        if (rc != 0 || read_file(by_curl) != data) {
            std::fprintf(stderr, "bench_ftp_rate: curl failed (%d)\n", rc);
            return 1;
        }
    }

    const double mib = static_cast<double>(kSize) / (1 << 20);
    const double f_best = bench::best(fetra_times), c_best = bench::best(curl_times);
    const double f_med = median(fetra_times), c_med = median(curl_times);
    std::printf("256 MiB FTP download, %d interleaved rounds, login included\n", rounds);
    std::printf("                      best      median    rate (median)\n");
    std::printf("  fetra_ftp_get:   %7.3f s  %7.3f s  %7.1f MiB/s\n", f_best, f_med, mib / f_med);
    std::printf("  curl ftp://:     %7.3f s  %7.3f s  %7.1f MiB/s\n", c_best, c_med, mib / c_med);
    std::printf("  time ratio (fetra / curl): best %.3f, median %.3f\n", f_best / c_best, f_med / c_med);
    return 0;
}
