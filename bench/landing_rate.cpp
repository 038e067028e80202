// What the durable landing costs: a 256 MiB download to a new name and over an existing file,
// for HTTP, HTTPS, FTP, SCP and SFTP against the lab's real servers, through the library (its
// client writes in a private directory, the file is flushed, renamed and its directory
// flushed) and through the bare client followed by a flush of its file (`sync FILE`), the two
// interleaved round by round, with the bare client without the flush beside them. Prints per
// row the medians, the median of the round-by-round ratio library / (bare + flush), and the
// flush's own median cost.
//
//   bench_landing_rate [ROUNDS] [MIB]     (root; default 5 rounds, 256 MiB)
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "../tests/e2e/support/lab.h"
#include "../tests/e2e/support/webserver.h"
#include "timing.h"
#include "core/command.h"
#include "core/spawn.h"
#include "fetra.h"

using namespace testing_support;
using bench::median;
using bench::seconds_of;
using bench::timed_quietly;

namespace {

struct row {
    const char *name;
    std::function<void()> environment;      // the table, PATH and held password the library needs
    std::function<int(const std::string &)> library;  // the library's download into a path
    fetra::command bare;                    // the bare client, its output file last but for a URL
    std::string bare_out;                   // where the bare client writes
};

int run_in(const std::string &ns, const fetra::command &c) {
    inside_netns in(ns);
    return fetra::shell_status(fetra::run_command(c));
}

} // namespace

int main(int argc, char **argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const std::size_t size = (argc > 2 ? static_cast<std::size_t>(std::max(1, std::atoi(argv[2]))) : 256u) << 20;
    ssh_lab lab;
    if (!lab.ok() || !lab.start_ftp()) {
        std::fprintf(stderr, "bench_landing_rate: %s\n", lab.error().c_str());
        return 1;
    }
    web_server web(lab.get("NS"));
    if (!web.ok()) {
        std::fprintf(stderr, "bench_landing_rate: %s\n", web.error().c_str());
        return 1;
    }
    const std::string data = random_bytes(size);
    lab.put_remote("large.bin", data);
    web.put_file("large.bin", data);
    lab.know_host();

    // On the disk: the flush is what is measured.
    temp_dir local;
    kept_texts kept;
    const std::string ns = lab.get("NS"), vrf = lab.get("VRF"), user = lab.get("USER"), password = lab.password();
    const std::string remote = lab.get("REMOTE") + "/large.bin", bare = local.file("bare.bin"), netrc = local.file("netrc");
    write_file(netrc, "machine 127.0.0.1 login " + user + " password " + password + "\n", 0600);
    lab_environment env(lab.get("TABLE"));
    scoped_env ca("CURL_CA_BUNDLE", web.get("CA"));

    auto web_request = [&](const std::string &path, const std::string &dest) {
        copy_request r = {};
        r.server = "127.0.0.1";
        r.remote_path = kept.keep(path);
        r.local_path = kept.keep(dest);
        r.vrf = vrf.c_str();
        return r;
    };
    const std::string ftp_url = "ftp://127.0.0.1/%2F" + lab.get("REMOTE").substr(1) + "/large.bin";
    std::vector<row> rows = {
        {"HTTP", [&] { env.use_table(lab.get("TABLE")); g_terminal_password = nullptr; },
         [&](const std::string &dest) {
             const copy_request r = web_request("/files/large.bin", dest);
             return fetra_http_get(&r);
         },
         fetra::command{{"curl", "-sS", "-f", "-o", bare, "http://127.0.0.1/files/large.bin"}}, bare},
        {"HTTPS", [&] { env.use_table(lab.get("TABLE")); g_terminal_password = nullptr; },
         [&](const std::string &dest) {
             const copy_request r = web_request("files/large.bin", dest);
             return fetra_https_get(&r);
         },
         fetra::command{{"curl", "-sS", "-f", "-o", bare, "https://127.0.0.1/files/large.bin"}}, bare},
        {"FTP", [&] { env.use_table(lab.get("FTP_TABLE")); g_terminal_password = nullptr; },
         [&](const std::string &dest) {
             copy_request r = lab_request(lab, kept, "large.bin", dest);
             r.password = password.c_str();
             return fetra_ftp_get(&r);
         },
         fetra::command{{"curl", "-sS", "--fail", "--netrc-file", netrc, "-o", bare, ftp_url}}, bare},
        {"SCP", [&] { env.use_table(lab.get("TABLE")); env.use_path(lab.get("BIN")); g_terminal_password = password.c_str(); },
         [&](const std::string &dest) {
             const copy_request r = lab_request(lab, kept, "large.bin", dest);
             return fetra_scp_get(&r, nullptr);
         },
         fetra::command{{lab.get("KEY_BIN") + "/scp", "-q", user + "@127.0.0.1:" + remote, bare}}, bare},
        {"SFTP", [&] { env.use_table(lab.get("TABLE")); env.use_path(lab.get("BIN")); g_terminal_password = password.c_str(); },
         [&](const std::string &dest) {
             const copy_request r = lab_request(lab, kept, "large.bin", dest);
             return fetra_sftp_get(&r);
         },
         fetra::command{{lab.get("KEY_BIN") + "/sftp", "-q", "-o", "BatchMode=yes", user + "@127.0.0.1:" + remote, bare}},
         bare},
    };

    const std::string through = local.file("fetra.bin");
    const fetra::command flush{{"sync", bare}};
    std::printf("%zu MiB, %d rounds, medians in seconds; ratio: library / (bare client + flush), round by round\n",
                size >> 20, rounds);
    std::printf("%-6s %-9s %9s %13s %7s %8s %11s\n", "", "", "library", "bare + flush", "ratio", "flush", "bare alone");
    for (row &r : rows) {
        r.environment();
        for (bool existing : {false, true}) {
            std::vector<double> lib, with_flush, flushes, alone, ratios;
            for (int i = 0; i < rounds; ++i) {
                for (const std::string &path : {through, bare}) {
                    if (existing) write_file(path, data);
                    else unlink(path.c_str());
                }
                // What preparing wrote is on the disk before anything is timed.
                ::sync();
                int rc = 0;
                lib.push_back(timed_quietly([&] { return r.library(through); }, rc, true));
                if (rc != 0 || read_file(through) != data) {
                    std::fprintf(stderr, "bench_landing_rate: %s through the library failed (%d)\n", r.name, rc);
                    return 1;
                }
                double client = timed_quietly([&] { return run_in(ns, r.bare); }, rc, true);
                if (rc != 0) {
                    std::fprintf(stderr, "bench_landing_rate: the bare %s client failed (%d)\n", r.name, rc);
                    return 1;
                }
                const double flushed = seconds_of([&] { rc = fetra::shell_status(fetra::run_command(flush)); });
                with_flush.push_back(client + flushed);
                flushes.push_back(flushed);
                ratios.push_back(lib.back() / with_flush.back());
                if (existing) write_file(bare, data);
                else unlink(bare.c_str());
                ::sync();
                alone.push_back(timed_quietly([&] { return run_in(ns, r.bare); }, rc, true));
                if (read_file(bare) != data) {
                    std::fprintf(stderr, "bench_landing_rate: the bare %s client wrote something else\n", r.name);
                    return 1;
                }
            }
            std::printf("%-6s %-9s %9.3f %13.3f %7.3f %8.3f %11.3f\n", r.name, existing ? "existing" : "new name",
                        median(lib), median(with_flush), median(ratios), median(flushes), median(alone));
            std::fflush(stdout);
        }
    }
    g_terminal_password = nullptr;
    return 0;
}
