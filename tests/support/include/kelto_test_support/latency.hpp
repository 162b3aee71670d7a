#pragma once

// Timing of N sequential calls for the benchmarks: throughput and the median
// and 99th-percentile latency.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <vector>

namespace kelto::testing {

struct Figures {
  double per_second;
  double p50_us;
  double p99_us;
};

// Calls `one(i)` for i = 0 .. n-1, timing each call.
template <class F>
Figures measure(int n, F&& one) {
  using Clock = std::chrono::steady_clock;
  std::vector<double> micros;
  micros.reserve(static_cast<std::size_t>(n));
  const auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    const auto t = Clock::now();
    one(i);
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t).count());
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::sort(micros.begin(), micros.end());
  auto at = [&](double q) { return micros[static_cast<std::size_t>(q * static_cast<double>(micros.size() - 1))]; };
  return {static_cast<double>(micros.size()) / seconds, at(0.50), at(0.99)};
}

}  // namespace kelto::testing
