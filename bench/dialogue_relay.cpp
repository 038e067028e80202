// How fast the password dialogue relays a client's output, against a bare loop that copies the
// same client's pseudo-terminal master to a file, and what the dialogue costs while the client
// stays silent. Prints figures; passes or fails nothing.
//
//   bench_dialogue_relay [MiB] [rounds]     (defaults: 64 MiB, 7 rounds of each)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "fetra.h"
#include "support.h"
#include "timing.h"

using namespace testing_support;
using bench::median;

namespace {

// -1 keeps a missing file apart from an empty one.
off_t file_size(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// Runs call with standard output sent to path.
template <class Call> int with_stdout_to(const std::string &path, Call call) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int r;
    {
        redirected_output to(fd, -1);
        r = call();
    }
    close(fd);
    return r;
}

double dialogue_round(const std::string &client, const std::string &out, long long bytes) {
    setenv("FAKE_SCRIPT", ("prompt Password: \nemit " + std::to_string(bytes)).c_str(), 1);
    std::string word = client;
    char *argv[] = {word.data(), nullptr};
    int r = 0;
    const double took = bench::seconds_of([&] { r = with_stdout_to(out, [&] { return invoke_with_term_and_feed_password(argv, "pw"); }); });
    if (r != 0 || file_size(out) != bytes)
        std::fprintf(stderr, "dialogue round: result %d, %lld bytes\n", r, static_cast<long long>(file_size(out)));
    return took;
}

double bare_round(const std::string &client, const std::string &out, long long bytes) {
    setenv("FAKE_SCRIPT", ("emit " + std::to_string(bytes)).c_str(), 1);
    std::string word = client;
    char *argv[] = {word.data(), nullptr};
    term_handle *h = nullptr;
    int fd = -1;
    const double took = bench::seconds_of([&] {
        h = invoke_with_term(argv);
        if (!h) return;
        fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        char buf[4096];
        ssize_t n;
        while ((n = read(h->master_fd, buf, sizeof buf)) > 0)
            if (write(fd, buf, static_cast<size_t>(n)) != n) break;
        int status;
        waitpid(h->child_pid, &status, 0);
    });
    if (!h) return -1;
    close(fd);
    close(h->master_fd);
    std::free(h);
    if (file_size(out) != bytes)
        std::fprintf(stderr, "bare round: %lld bytes\n", static_cast<long long>(file_size(out)));
    return took;
}

} // namespace

int main(int argc, char **argv) {
    const long long mib = argc > 1 ? std::atoll(argv[1]) : 64;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 7;
    const long long bytes = mib << 20;
    temp_dir dir;
    install_fake(dir.path(), "client");
    const std::string client = dir.file("client"), out = dir.file("out");
    unsetenv("FAKE_RECORD");

    // Alternating which goes first, and starting each round without the last one's file, so
    // that neither side pays for the other's page cache.
    std::vector<double> relay, bare;
    double relay_cpu = 0, bare_cpu = 0;
    for (int i = 0; i < rounds; ++i) {
        for (int k = 0; k < 2; ++k) {
            const double cpu0 = bench::cpu_seconds(true, false);
            if ((i + k) % 2 == 0) bare.push_back(bare_round(client, out, bytes));
            else relay.push_back(dialogue_round(client, out, bytes));
            ((i + k) % 2 == 0 ? bare_cpu : relay_cpu) += bench::cpu_seconds(true, false) - cpu0;
            unlink(out.c_str());
        }
    }
    const double mb = static_cast<double>(bytes) / 1e6;
    const double relay_rate = mb / median(relay), bare_rate = mb / median(bare);
    const double relay_best = mb / bench::best(relay), bare_best = mb / bench::best(bare);
    std::printf("relay of %lld MiB, %d rounds each\n", mib, rounds);
    for (int i = 0; i < rounds; ++i) std::printf("  round %d: bare %.3f s, dialogue %.3f s\n", i + 1, bare[i], relay[i]);
    std::printf("  bare loop: median %7.1f MB/s, best %7.1f MB/s\n", bare_rate, bare_best);
    std::printf("  dialogue:  median %7.1f MB/s, best %7.1f MB/s\n", relay_rate, relay_best);
    std::printf("  ratio dialogue / bare: median %.3f, best %.3f\n", relay_rate / bare_rate, relay_best / bare_best);
    std::printf("  reader's CPU per round: bare %.3f s, dialogue %.3f s\n", bare_cpu / rounds, relay_cpu / rounds);

    setenv("FAKE_SCRIPT", "prompt Password: \nsleep 5000", 1);
    std::string word = client;
    char *args[] = {word.data(), nullptr};
    const double cpu0 = bench::cpu_seconds(true, false);
    int r = 0;
    const double wall = bench::seconds_of([&] { r = with_stdout_to(out, [&] { return invoke_with_term_and_feed_password(args, "pw"); }); });
    const double cpu = bench::cpu_seconds(true, false) - cpu0;
    std::printf("silent client: result %d after %.2f s wall, %.2f ms CPU in the dialogue\n", r, wall, cpu * 1e3);
    return 0;
}
