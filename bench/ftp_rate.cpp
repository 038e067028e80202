// The cost of the library's FTP copies against curl, in one run against the lab's vsftpd: a
// 256 MiB file down through fetra_ftp_get and up through fetra_ftp_put (platform tool, entering
// the namespace from its VRF word), and through `curl ftp://` and `curl -T` inside the
// namespace, interleaved round by round, the order turned every round. Both include the login;
// every copy is checked byte for byte. Prints, per direction, the best and median times, the
// median rate and CPU (user + system of the client's processes), and the ratios fetra / curl:
// of the best times, and the medians of the rounds' time and CPU ratios.
//
//   bench_ftp_rate [ROUNDS]     (root; default 5 rounds)
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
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

struct side {
    const char *name;
    std::function<int()> copy;
    std::function<bool()> check;  // the copy holds the bytes
    std::vector<double> wall, cpu;
};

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
    const std::string password = lab.password(), user = lab.get("USER"), ns = lab.get("NS");
    const std::string remote_dir = lab.get("REMOTE"), through_fetra = local.file("fetra.bin"),
                      by_curl = local.file("curl.bin"), source = local.file("source.bin"), netrc = local.file("netrc");
    write_file(source, data);
    // curl reads the credentials from a file, so that no command line shows the password.
    write_file(netrc, "machine 127.0.0.1 login " + user + " password " + password + "\n", 0600);
    lab_environment env(lab.get("FTP_TABLE"));
    copy_request get = lab_request(lab, kept, "bench.bin", through_fetra);
    get.password = password.c_str();
    copy_request put = lab_request(lab, kept, "up-fetra.bin", source);
    put.password = password.c_str();

    const std::string url = "ftp://127.0.0.1/%2F" + remote_dir.substr(1) + "/";
    const fetra::command curl_get{{"curl", "-sS", "--fail", "--netrc-file", netrc, "-o", by_curl, url + "bench.bin"}};
    const fetra::command curl_put{{"curl", "-sS", "--fail", "--netrc-file", netrc, "-T", source, url + "up-curl.bin"}};
    auto in_lab = [&](const fetra::command &c) {
        return [&, c] {
            inside_netns in(ns);
            return fetra::shell_status(fetra::run_command(c));
        };
    };
    auto holds = [&](const std::string &path) {
        return [&, path] {
            bool same = read_file(path) == data;
            unlink(path.c_str());
            return same;
        };
    };
    side sides[2][2] = {  // [put?][curl?]
        {{"fetra_ftp_get", [&] { return fetra_ftp_get(&get); }, holds(through_fetra), {}, {}},
         {"curl ftp://", in_lab(curl_get), holds(by_curl), {}, {}}},
        {{"fetra_ftp_put", [&] { return fetra_ftp_put(&put); }, holds(remote_dir + "/up-fetra.bin"), {}, {}},
         {"curl -T", in_lab(curl_put), holds(remote_dir + "/up-curl.bin"), {}, {}}},
    };

    for (int i = 0; i < rounds; ++i) {
        for (int way = 0; way < 2; ++way) {
            for (int turn = 0; turn < 2; ++turn) {
                side &s = sides[way][(turn + i) % 2];
                int rc = 0;
                const double cpu = bench::cpu_seconds(false, true);
                s.wall.push_back(timed_quietly(s.copy, rc));
                s.cpu.push_back(bench::cpu_seconds(false, true) - cpu);
                if (rc != 0 || !s.check()) {
                    std::fprintf(stderr, "bench_ftp_rate: %s failed (%d)\n", s.name, rc);
                    return 1;
                }
            }
        }
    }

    const double mib = static_cast<double>(kSize) / (1 << 20);
    std::printf("256 MiB over FTP against vsftpd, %d interleaved rounds, login included\n", rounds);
    std::printf("                      best      median    rate (median)   cpu (median)\n");
    for (const auto &way : sides)
        for (const side &s : way)
            std::printf("  %-15s %7.3f s  %7.3f s  %7.1f MiB/s  %9.3f s\n", s.name, bench::best(s.wall),
                        median(s.wall), mib / median(s.wall), median(s.cpu));
    for (const auto &way : sides) {
        const side &f = way[0], &c = way[1];
        std::vector<double> time_ratio, cpu_ratio;
        for (size_t i = 0; i < f.wall.size(); ++i) {
            time_ratio.push_back(f.wall[i] / c.wall[i]);
            if (c.cpu[i] > 0) cpu_ratio.push_back(f.cpu[i] / c.cpu[i]);
        }
        std::printf("  %s / %s: time best %.3f, median %.3f; cpu median %.3f\n", f.name, c.name,
                    bench::best(f.wall) / bench::best(c.wall), median(time_ratio),
                    cpu_ratio.empty() ? 0.0 : median(cpu_ratio));
    }
    return 0;
}
