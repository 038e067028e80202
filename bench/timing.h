// What the benchmarks share: timing one call with its output sent away, and the median.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace bench {

// Runs call with standard output (and, with errors_too, standard error) sent to /dev/null, so
// that relayed progress costs what it costs on a terminal and no more; the seconds it took.
template <class Call>
double timed_quietly(Call &&call, int &result, bool errors_too = false) {
    std::fflush(stdout);
    std::fflush(stderr);
    const int saved_out = dup(1), saved_err = dup(2), null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    dup2(null, 1);
    if (errors_too) dup2(null, 2);
    const auto start = std::chrono::steady_clock::now();
    result = call();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::fflush(stdout);
    std::fflush(stderr);
    dup2(saved_out, 1);
    dup2(saved_err, 2);
    close(saved_out);
    close(saved_err);
    close(null);
    return seconds;
}

inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

} // namespace bench
