// Transfer rate of the TFTP library path (fetra_tftp_get and fetra_tftp_put with no platform
// tool installed) against tftp-hpa's own client and curl with 65464-byte blocks, on one file and
// one tftpd-hpa on loopback, in one run; the library path also with negotiation off (plain
// 512-byte lockstep). Each client copies the file in each direction several times, in turns
// whose order changes every round; the best run of each counts, and every copy is checked byte
// for byte.
//
//   bench_tftp_rate [MiB] [rounds]      (defaults: 100, 3)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "fetra.h"
#include "quen_tftp.h"
#include "support.h"
#include "../tests/e2e/support/tftpd.h"
#include "timing.h"

using namespace testing_support;
using namespace tftp_server;

namespace {

[[noreturn]] void die(const std::string &why) {
    std::fprintf(stderr, "bench_tftp_rate: %s\n", why.c_str());
    std::exit(1);
}

struct client {
    const char *name;
    std::function<void(bool put)> copy;
    std::string local, remote;  // the copy a get makes, the name a put gives
    double best[2] = {1e9, 1e9};  // [put?]
};

} // namespace

int main(int argc, char **argv) {
    const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    if (mib == 0 || rounds < 1) die("usage: bench_tftp_rate [MiB] [rounds]");

    temp_dir served, local, no_tools;
    const std::string content = random_bytes(mib << 20);
    write_file(served.file("big.bin"), content);

    int port = 0;
    auto server = serve(served.path(), "127.0.0.1", port);
    if (!server) die("cannot start in.tftpd (package tftpd-hpa)");

    // No quen-tftp in the tools' directory: the library path.
    setenv("FETRA_TEST_TOOLS_DIR", no_tools.path().c_str(), 1);
    const std::string port_text = std::to_string(port);
    const std::string url = "tftp://127.0.0.1:" + port_text + "/";
    copy_request req{};
    req.server = "127.0.0.1";
    req.port = port;

    auto run_or_die = [](const std::vector<std::string> &words, const char *what) {
        pid_t pid = start(words);
        if (pid < 0 || wait_for(pid) != 0) die(std::string("cannot run ") + what);
    };
    std::vector<client> clients;
    auto library = [&](bool negotiate) {
        return [&, negotiate](bool put) {
            setenv("QUEN_TFTP_NEGOTIATE", negotiate ? "1" : "0", 1);
            const client &me = clients[negotiate ? 0 : 1];
            req.local_path = me.local.c_str();
            req.remote_path = put ? me.remote.c_str() : "big.bin";
            int r = capture([&] { return put ? fetra_tftp_put(&req) : fetra_tftp_get(&req); }).result;
            if (r != 0) die("the library path failed");
        };
    };
    clients.push_back({"library", library(true), local.file("lib.bin"), "up-lib.bin"});
    clients.push_back({"library, lockstep", library(false), local.file("lock.bin"), "up-lock.bin"});
    // tftp-hpa's client exits 0 even when a transfer fails: the byte check tells.
    clients.push_back({"tftp-hpa", [&](bool put) {
        const client &me = clients[2];
        run_or_die({"tftp", "-m", "binary", "127.0.0.1", port_text, "-c", put ? "put" : "get",
                    put ? me.local : "big.bin", put ? me.remote : me.local}, "tftp (package tftp-hpa)");
    }, local.file("hpa.bin"), "up-hpa.bin"});
    clients.push_back({"curl 65464", [&](bool put) {
        const client &me = clients[3];
        if (put) run_or_die({"curl", "-sS", "--tftp-blksize", "65464", "-T", me.local, url + me.remote}, "curl");
        else run_or_die({"curl", "-sS", "--tftp-blksize", "65464", "-o", me.local, url + "big.bin"}, "curl");
    }, local.file("curl.bin"), "up-curl.bin"});

    for (int round = 0; round < rounds; ++round) {
        for (bool put : {false, true}) {
            // A different client goes first each round, so none gains from a warm cache.
            for (size_t turn = 0; turn < clients.size(); ++turn) {
                client &c = clients[(turn + static_cast<size_t>(round)) % clients.size()];
                double s = bench::seconds_of([&] { c.copy(put); });
                c.best[put] = std::min(c.best[put], s);
                const std::string copy = put ? served.file(c.remote) : c.local;
                if (read_file(copy) != content) die(std::string(c.name) + (put ? " put" : " get") + ": the copy differs");
                if (put) std::remove(copy.c_str());
            }
        }
    }
    server.reset();

    const double size = static_cast<double>(content.size()) / (1 << 20);
    std::printf("TFTP over loopback against tftpd-hpa, %zu MiB, best of %d\n", mib, rounds);
    std::printf("%-20s %12s %12s %16s %16s\n", "client", "get MiB/s", "put MiB/s", "get x tftp-hpa", "put x tftp-hpa");
    const client &hpa = clients[2];
    for (const client &c : clients)
        std::printf("%-20s %12.1f %12.1f %16.1f %16.1f\n", c.name, size / c.best[0], size / c.best[1],
                    hpa.best[0] / c.best[0], hpa.best[1] / c.best[1]);
    return 0;
}
