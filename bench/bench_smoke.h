#pragma once
// The test suite runs every benchmark once with XQ_BENCH_SMOKE set (bench/CMakeLists.txt), so
// that a benchmark that no longer builds or runs fails the suite. Each then works on a tiny size
// and prints figures that mean nothing; nothing is timed against a bound.

#include <cstdlib>

namespace xq::bench {

inline bool smoke()
{
    return std::getenv("XQ_BENCH_SMOKE") != nullptr;
}

// `full`, or `tiny` in a smoke run.
template <class T> T sized(T full, T tiny)
{
    return smoke() ? tiny : full;
}

// The exit status of a benchmark that cannot run on this machine (a peer program it measures
// against is not installed): the suite counts it as skipped.
inline constexpr int kCannotRunHere = 77;

} // namespace xq::bench
