// Short mode of the benchmarks and timed clients: with QW_BENCH_SHORT set (to anything but ""
// or "0") each runs a few iterations only, so that CI (scripts/run-benchmarks) proves that every
// one still starts, runs and exits 0. The figures of such a run mean nothing.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace qwbench {

inline bool short_mode() {
    const char* v = std::getenv("QW_BENCH_SHORT");
    return v && *v && std::strcmp(v, "0") != 0;
}

// An iteration count: argument `index` when there is one, else `full`, or `few` in short mode.
// An argument that is not a positive whole number stops the program with its usage (a "--help"
// must not run the benchmark with no iterations at all).
inline int count_arg(int argc, char** argv, int index, int full, int few, const char* usage) {
    if (argc <= index) return short_mode() ? few : full;
    char* end = nullptr;
    long n = std::strtol(argv[index], &end, 10);
    if (end == argv[index] || *end != '\0' || n < 1 || n > 10'000'000) {
        std::fprintf(stderr, "usage: %s %s\n", argv[0], usage);
        std::exit(2);
    }
    return static_cast<int>(n);
}

// Google Benchmark's arguments, with a short minimum time per benchmark put first in short mode
// (a --benchmark_min_time given on the command line comes later and wins). Null-terminated.
inline std::vector<char*> benchmark_argv(int argc, char** argv) {
    static char min_time[] = "--benchmark_min_time=0.01";
    std::vector<char*> out(argv, argv + argc);
    if (short_mode()) out.insert(out.begin() + 1, min_time);
    out.push_back(nullptr);
    return out;
}

}  // namespace qwbench
