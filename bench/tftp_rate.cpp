// Transfer rate of the TFTP library path (fetra_tftp_get and fetra_tftp_put with no platform
// tool installed) against tftp-hpa's own client, on one ~40 MiB file and one tftpd-hpa on
// loopback, in one run. Each side copies the file in each direction several times, in turns;
// the best run of each counts, and every copy is checked byte for byte.
//
//   bench_tftp_rate [MiB] [rounds]      (defaults: 40, 3)
#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <netinet/in.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "fetra.h"
#include "quen_tftp.h"
#include "support.h"
#include "../tests/e2e/support/tftpd.h"

using namespace testing_support;
using namespace tftp_server;

namespace {

double seconds(const std::function<void()> &f) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

[[noreturn]] void die(const std::string &why) {
    std::fprintf(stderr, "bench_tftp_rate: %s\n", why.c_str());
    std::exit(1);
}

} // namespace

int main(int argc, char **argv) {
    const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 40;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    if (mib == 0 || rounds < 1) die("usage: bench_tftp_rate [MiB] [rounds]");

    temp_dir served, local, no_tools;
    std::string content(mib << 20, '\0');
    uint64_t x = 0x2545f4914f6cdd1dull;
    for (char &c : content) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        c = static_cast<char>(x);
    }
    write_file(served.file("big.bin"), content);

    int port = 0;
    auto server = serve(served.path(), "127.0.0.1", port);
    if (!server) die("cannot start in.tftpd (package tftpd-hpa)");

    // No quen-tftp in the tools' directory: the library path.
    setenv("FETRA_TEST_TOOLS_DIR", no_tools.path().c_str(), 1);
    const std::string port_text = std::to_string(port);
    const std::string lib_copy = local.file("lib.bin"), hpa_copy = local.file("hpa.bin");
    copy_request req{};
    req.server = "127.0.0.1";
    req.port = port;

    auto check = [&](const std::string &path, const char *what) {
        if (read_file(path) != content) die(std::string(what) + ": the copy differs");
    };
    auto library = [&](bool put) {
        req.local_path = lib_copy.c_str();
        req.remote_path = put ? "up-lib.bin" : "big.bin";
        int r = capture([&] { return put ? fetra_tftp_put(&req) : fetra_tftp_get(&req); }).result;
        if (r != 0) die("the library path failed");
    };
    // tftp-hpa's client exits 0 even when a transfer fails: the byte check tells.
    auto stock = [&](bool put) {
        pid_t pid = start({"tftp", "-m", "binary", "127.0.0.1", port_text, "-c", put ? "put" : "get",
                           put ? hpa_copy : "big.bin", put ? "up-hpa.bin" : hpa_copy});
        if (pid < 0 || wait_for(pid) != 0) die("cannot run tftp (package tftp-hpa)");
    };

    double best[2][2] = {{1e9, 1e9}, {1e9, 1e9}};  // [library?][put?]
    for (int round = 0; round < rounds; ++round) {
        for (bool put : {false, true}) {
            // Alternate who goes first so neither gains from a warm cache.
            for (int turn = 0; turn < 2; ++turn) {
                bool lib = (turn == 0) == (round % 2 == 0);
                double s = seconds([&] { lib ? library(put) : stock(put); });
                best[lib][put] = std::min(best[lib][put], s);
                if (put) check(served.file(lib ? "up-lib.bin" : "up-hpa.bin"), lib ? "library put" : "tftp put");
                else check(lib ? lib_copy : hpa_copy, lib ? "library get" : "tftp get");
            }
        }
    }
    server.reset();

    const double size = static_cast<double>(content.size()) / (1 << 20);
    std::printf("TFTP over loopback, %zu MiB (%zu blocks of 512 bytes), best of %d\n", mib, (content.size() / 512) + 1,
                rounds);
    std::printf("%-5s %22s %22s %8s\n", "", "library (MiB/s)", "tftp-hpa (MiB/s)", "ratio");
    for (bool put : {false, true}) {
        double lib = size / best[1][put], hpa = size / best[0][put];
        std::printf("%-5s %22.2f %22.2f %8.2f\n", put ? "put" : "get", lib, hpa, lib / hpa);
    }
    return 0;
}
