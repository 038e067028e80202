// What the benchmarks share: timing one call, with its output sent away or not, and the best
// and the median of the times.
#pragma once

#include <algorithm>
#include <chrono>
#include <vector>

#include "support.h"

namespace bench {

// The seconds that call takes.
template <class Call> double seconds_of(Call &&call) {
    const auto start = std::chrono::steady_clock::now();
    call();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Runs call with standard output (and, with errors_too, standard error) sent to /dev/null, so
// that relayed progress costs what it costs on a terminal and no more; the seconds it took.
template <class Call> double timed_quietly(Call &&call, int &result, bool errors_too = false) {
    testing_support::quiet_output quiet(errors_too);
    return seconds_of([&] { result = call(); });
}

inline double best(const std::vector<double> &v) { return *std::min_element(v.begin(), v.end()); }

inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

} // namespace bench
