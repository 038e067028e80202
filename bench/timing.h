// What the benchmarks share: timing one call, with its output sent away or not, the CPU time
// spent, and the best and the median of the times.
#pragma once

#include <sys/resource.h>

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

// CPU seconds (user and system) of this process and of its children reaped so far, as asked.
inline double cpu_seconds(bool self, bool children) {
    auto of = [](int who) {
        rusage u{};
        getrusage(who, &u);
        return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
               static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
    };
    return (self ? of(RUSAGE_SELF) : 0.0) + (children ? of(RUSAGE_CHILDREN) : 0.0);
}

inline double best(const std::vector<double> &v) { return *std::min_element(v.begin(), v.end()); }

inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

} // namespace bench
