// Transfer rate and cost of fetra's TFTP copies against other clients, on one file, in one run:
// the library path (fetra_tftp_get and fetra_tftp_put with no platform tool installed) and the
// tool path (quen-tftp) against curl and atftp with 65464-byte blocks, on a tftpd-hpa on
// loopback; and on an atftpd, which grants the window that tftpd-hpa lacks, against curl and
// atftp asking for the window ours asks for. Plain 512-byte lockstep (the library with
// negotiation off, against tftp-hpa's own client) runs on a sixteenth of the file.
//
// Each round copies the file with every client in each direction, in an order that changes
// every round, and checks every copy byte for byte. Printed per client and direction: the best
// and median time, and the median CPU (user + system of the process that copied: this one on
// the library path, the child elsewhere); then each comparison, ours / peer (below 1: ours is
// faster): the ratio of the best times, and the median of the rounds' ratios. Last, how much
// a copy on the library path raises the peak memory of a fresh process, the first and a second.
//
//   bench_tftp_rate [MiB] [rounds]      (defaults: 256, 11)
//
// atftpd and atftp come unpacked in the build tree (scripts/check); without them, their rows
// are left out.
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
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

// A figure of /proc/self/status, in KiB.
long status_kib(const std::string &name) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(name + ":", 0) == 0) return std::strtol(line.c_str() + name.size() + 1, nullptr, 10);
    return -1;
}

// atftp's client: unpacked beside the build, as atftpd is, or installed.
std::string atftp_program() {
    const char *build = std::getenv("FETRA_BUILD_DIR");
    for (const std::string &p : {std::string(build ? build : FETRA_TEST_BUILD_DIR) + "/atftp/usr/bin/atftp",
                                std::string("/usr/bin/atftp")})
        if (access(p.c_str(), X_OK) == 0) return p;
    return "";
}

struct run {
    double wall, cpu;
};

struct client {
    std::string name, server;  // the server: "tftpd-hpa" or "atftpd"
    std::function<void(bool put)> copy;
    std::string local, remote;  // the copy a get makes, the name a put gives
    bool small = false;         // copies the sixteenth
    std::vector<run> runs[2];   // [put?]
};

// Ours against a peer, on one server: indexes into the clients.
struct comparison {
    size_t ours, peer;
};

// The child's part of the memory figures: how far one copy through the library path raises the
// peak over what the process held before it, in KiB, written to `out`: the first copy in this
// fresh process (the code it runs is touched for the first time too), then a second one, after
// the first one's freed memory went back to the system (what the copy itself takes).
int peak_child(char **argv) {
    const bool put = std::string(argv[2]) == "put";
    copy_request req{};
    req.server = "127.0.0.1";
    req.port = std::atoi(argv[3]);
    req.local_path = argv[4];
    req.remote_path = argv[5];
    std::printf("ready\n");  // standard output's buffer, which the host has before any copy
    std::fflush(stdout);
    std::ofstream out(argv[6]);
    for (int copy = 0; copy < 2; ++copy) {
        malloc_trim(0);
        // The peak starts again from here, where the kernel allows.
        if (std::FILE *f = std::fopen("/proc/self/clear_refs", "w")) {
            std::fputs("5", f);
            std::fclose(f);
        }
        const long before = status_kib("VmRSS");
        const int r = put ? fetra_tftp_put(&req) : fetra_tftp_get(&req);
        const long peak = status_kib("VmHWM");
        if (r != 0 || before < 0 || peak < 0) return 1;
        out << peak - before << " ";
    }
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    if (argc == 7 && std::string(argv[1]) == "--peak") return peak_child(argv);
    const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 11;
    if (mib == 0 || rounds < 1) die("usage: bench_tftp_rate [MiB] [rounds]");

    temp_dir served, served_windowed, local, no_tools, tools;
    const std::string content = random_bytes(mib << 20), small = content.substr(0, content.size() / 16);
    write_file(served.file("big.bin"), content);
    write_file(served.file("small.bin"), small);
    write_file(served_windowed.file("big.bin"), content);
    write_file(local.file("big.bin"), content);
    write_file(local.file("small.bin"), small);

    int port = 0, wport = 0;
    auto hpa = serve(served.path(), "127.0.0.1", port);
    if (!hpa) die("cannot start in.tftpd (package tftpd-hpa)");
    std::unique_ptr<atftpd> windowed;
    if (!atftpd_program().empty()) windowed = serve<atftpd>(served_windowed.path(), "127.0.0.1", wport);
    const std::string atftp = atftp_program();
    std::filesystem::create_symlink(platform_bin() + "/quen-tftp", tools.file("quen-tftp"));

    auto run_or_die = [](const std::vector<std::string> &words, const char *what) {
        pid_t pid = start(words);
        if (pid < 0 || wait_for(pid) != 0) die(std::string("cannot run ") + what);
    };
    std::vector<client> clients;
    // fetra's own: through the library or the tool, with or without the options.
    auto fetra = [&](size_t me, const std::string &tools_dir, bool negotiate, int server_port) {
        return [&, me, tools_dir, negotiate, server_port](bool put) {
            setenv("FETRA_TEST_TOOLS_DIR", tools_dir.c_str(), 1);
            setenv("QUEN_TFTP_NEGOTIATE", negotiate ? "1" : "0", 1);
            const client &c = clients[me];
            copy_request req{};
            req.server = "127.0.0.1";
            req.port = server_port;
            const std::string from = local.file(c.small ? "small.bin" : "big.bin");
            req.local_path = put ? from.c_str() : c.local.c_str();
            req.remote_path = put ? c.remote.c_str() : c.small ? "small.bin" : "big.bin";
            int r = capture([&] { return put ? fetra_tftp_put(&req) : fetra_tftp_get(&req); }).result;
            if (r != 0) die(c.name + ": the copy failed");
        };
    };
    auto curl = [&](size_t me, int server_port) {
        return [&, me, server_port](bool put) {
            const client &c = clients[me];
            const std::string url = "tftp://127.0.0.1:" + std::to_string(server_port) + "/";
            std::vector<std::string> words = {"curl", "-sS", "--tftp-blksize", "65464"};
            if (put) words.insert(words.end(), {"-T", local.file("big.bin"), url + c.remote});
            else words.insert(words.end(), {"-o", c.local, url + "big.bin"});
            run_or_die(words, "curl");
        };
    };
    auto atftp_client = [&](size_t me, int server_port, bool window) {
        return [&, me, server_port, window](bool put) {
            const client &c = clients[me];
            std::vector<std::string> words = {atftp, "--option", "blksize 65464"};
            if (window) words.insert(words.end(), {"--option", "windowsize 2"});
            words.insert(words.end(), {put ? "-p" : "-g", "-l", put ? local.file("big.bin") : c.local, "-r",
                                       put ? c.remote : "big.bin", "127.0.0.1", std::to_string(server_port)});
            run_or_die(words, "atftp");
        };
    };
    auto add = [&](const std::string &name, const std::string &server, auto make, bool is_small = false) {
        const size_t me = clients.size();
        const std::string tag = std::to_string(me);
        clients.push_back({name, server, {}, local.file("got-" + tag + ".bin"), "up-" + tag + ".bin", is_small, {}});
        clients[me].copy = make(me);
        return me;
    };
    std::vector<comparison> comparisons;
    struct server_at {
        const char *name;
        int port;
        bool window;  // grants one: atftp asks for the window ours asks for
    };
    std::vector<server_at> servers = {{"tftpd-hpa", port, false}};
    if (windowed) servers.push_back({"atftpd", wport, true});
    for (const server_at &s : servers) {
        const size_t lib = add("library", s.name, [&](size_t me) { return fetra(me, no_tools.path(), true, s.port); });
        const size_t tool = add("tool", s.name, [&](size_t me) { return fetra(me, tools.path(), true, s.port); });
        std::vector<size_t> peers = {add("curl 65464", s.name, [&](size_t me) { return curl(me, s.port); })};
        if (!atftp.empty())
            peers.push_back(add(s.window ? "atftp 65464 w2" : "atftp 65464", s.name,
                                [&](size_t me) { return atftp_client(me, s.port, s.window); }));
        for (size_t peer : peers)
            for (size_t ours : {lib, tool}) comparisons.push_back({ours, peer});
    }
    const size_t lock = add("library, lockstep", "tftpd-hpa",
                            [&](size_t me) { return fetra(me, no_tools.path(), false, port); }, true);
    // tftp-hpa's client exits 0 even when a transfer fails: the byte check tells.
    const size_t plain = add("tftp-hpa", "tftpd-hpa", [&](size_t me) {
        return [&, me](bool put) {
            const client &c = clients[me];
            run_or_die({"tftp", "-m", "binary", "127.0.0.1", std::to_string(port), "-c", put ? "put" : "get",
                        put ? local.file("small.bin") : "small.bin", put ? c.remote : c.local},
                       "tftp (package tftp-hpa)");
        };
    }, true);
    comparisons.push_back({lock, plain});

    for (int round = 0; round < rounds; ++round) {
        for (bool put : {false, true}) {
            // A different client goes first each round, so none gains from a warm cache.
            for (size_t turn = 0; turn < clients.size(); ++turn) {
                client &c = clients[(turn + static_cast<size_t>(round)) % clients.size()];
                const double cpu = bench::cpu_seconds(true, true);
                const double s = bench::seconds_of([&] { c.copy(put); });
                c.runs[put].push_back({s, bench::cpu_seconds(true, true) - cpu});
                const std::string &dir = c.server == "atftpd" ? served_windowed.path() : served.path();
                const std::string copy = put ? dir + "/" + c.remote : c.local;
                if (read_file(copy) != (c.small ? small : content))
                    die(c.name + " (" + c.server + ")" + (put ? " put" : " get") + ": the copy differs");
                std::remove(copy.c_str());
            }
        }
    }

    // The memory figure, in a fresh process each way (after the rounds: nothing else runs).
    long growth[2][2] = {{-1, -1}, {-1, -1}};  // [put?][second copy?]
    setenv("FETRA_TEST_TOOLS_DIR", no_tools.path().c_str(), 1);
    setenv("QUEN_TFTP_NEGOTIATE", "1", 1);
    for (bool put : {false, true}) {
        const std::string out = local.file("peak.txt"), target = put ? "up-peak.bin" : local.file("got-peak.bin");
        pid_t pid = start_program({"/proc/self/exe", "--peak", put ? "put" : "get", std::to_string(port),
                                   put ? local.file("big.bin") : target, put ? target : "big.bin", out},
                                  {0, 1});
        if (pid >= 0 && wait_for(pid) == 0) {
            std::istringstream figures(read_file(out));
            figures >> growth[put][0] >> growth[put][1];
        }
        std::remove((put ? served.file(target) : target).c_str());
    }
    const bool have_windowed = windowed != nullptr;
    windowed.reset();
    hpa.reset();

    auto times = [](const client &c, bool put) {
        std::vector<double> v;
        for (const run &r : c.runs[put]) v.push_back(r.wall);
        return v;
    };
    auto cpus = [](const client &c, bool put) {
        std::vector<double> v;
        for (const run &r : c.runs[put]) v.push_back(r.cpu);
        return v;
    };
    std::printf("TFTP over loopback, %zu MiB (lockstep rows: %zu MiB), %d interleaved rounds\n\n", mib, mib / 16,
                rounds);
    std::printf("%-10s %-4s %-18s %9s %9s %10s %9s\n", "server", "way", "client", "best s", "median s", "MiB/s med",
                "cpu s med");
    for (bool put : {true, false})
        for (const client &c : clients) {
            const double size = static_cast<double>(c.small ? small.size() : content.size()) / (1 << 20);
            const double med = bench::median(times(c, put));
            std::printf("%-10s %-4s %-18s %9.3f %9.3f %10.1f %9.3f\n", c.server.c_str(), put ? "put" : "get",
                        c.name.c_str(), bench::best(times(c, put)), med, size / med, bench::median(cpus(c, put)));
        }
    std::printf("\nours / peer (below 1: ours is faster): time of the best runs, median of the rounds' time "
                "ratios, median of the rounds' CPU ratios\n");
    std::printf("%-10s %-4s %-18s %-18s %8s %8s %8s\n", "server", "way", "ours", "peer", "best", "median", "cpu");
    for (bool put : {true, false})
        for (const comparison &k : comparisons) {
            const client &o = clients[k.ours], &p = clients[k.peer];
            std::vector<double> ratio, cpu_ratio;
            for (size_t i = 0; i < o.runs[put].size(); ++i) {
                ratio.push_back(o.runs[put][i].wall / p.runs[put][i].wall);
                if (p.runs[put][i].cpu > 0) cpu_ratio.push_back(o.runs[put][i].cpu / p.runs[put][i].cpu);
            }
            char cpu[16] = "n/a";
            if (!cpu_ratio.empty()) std::snprintf(cpu, sizeof cpu, "%.3f", bench::median(cpu_ratio));
            std::printf("%-10s %-4s %-18s %-18s %8.3f %8.3f %8s\n", o.server.c_str(), put ? "put" : "get",
                        o.name.c_str(), p.name.c_str(), bench::best(times(o, put)) / bench::best(times(p, put)),
                        bench::median(ratio), cpu);
        }
    if (!have_windowed) std::printf("(no atftpd in the build tree: its rows are left out)\n");
    if (atftp.empty()) std::printf("(no atftp in the build tree: its rows are left out)\n");
    std::printf("\npeak memory that a library-path copy adds to a fresh process (VmHWM over VmRSS before), "
                "KiB: the first copy / a second one\n");
    std::printf("  get %ld / %ld, put %ld / %ld\n", growth[0][0], growth[0][1], growth[1][0], growth[1][1]);
    return 0;
}
