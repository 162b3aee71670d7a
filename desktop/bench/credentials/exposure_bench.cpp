// The capture protocol every capturer follows (read the generation and
// check, then validate) beside its floor: an uncontended mutex lock and
// unlock plus two atomic loads, on 1 and 8 threads.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kelto_bench/table.hpp"
#include "runtime/credentials/exposure/registry.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using kelto::credentials::exposure::ExposureRegistry;

constexpr int kRounds = 2'000'000;

std::atomic<std::uint64_t> floor_generation{0};
std::atomic<std::uint64_t> floor_enrollments{0};

// Nanoseconds per round, the mean of what each of `threads` threads running
// `round` measures of its own loop.
template <class Round>
double per_round(int threads, Round round) {
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::atomic<std::uint64_t> sink{0};
  std::vector<double> elapsed(static_cast<std::size_t>(threads));
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      ++ready;
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      std::uint64_t local = 0;
      const auto start = Clock::now();
      for (int i = 0; i < kRounds; ++i) local += round();
      elapsed[static_cast<std::size_t>(t)] = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
      sink += local;
    });
  }
  while (ready.load() != threads) std::this_thread::yield();
  go = true;
  for (auto& worker : workers) worker.join();
  if (sink.load() == 42) std::puts("");
  double total = 0;
  for (double e : elapsed) total += e;
  return total / threads / kRounds;
}

}  // namespace

int main() {
  auto registry = ExposureRegistry::global();
  for (int threads : {1, 8}) {
    const double floor = per_round(threads, [] {
      thread_local std::mutex mutex;
      std::lock_guard lock(mutex);
      return floor_generation.load(std::memory_order_acquire) + floor_enrollments.load(std::memory_order_acquire);
    });
    const double protocol = per_round(threads, [&] {
      auto generation = registry->capture_generation();
      if (!generation) return std::uint64_t{0};
      return static_cast<std::uint64_t>(registry->validate_generation(*generation).has_value());
    });
    std::printf("%d thread%s: floor %.1f ns, capture protocol %.1f ns, ratio %.2fx (goal <= 3x)\n", threads,
                threads == 1 ? "" : "s", floor, protocol, protocol / floor);
    const std::string figure = "capture protocol, " + std::to_string(threads) + " thread" + (threads == 1 ? "" : "s");
    kelto::bench::row(figure, kelto::bench::nanoseconds(protocol), kelto::bench::nanoseconds(floor), protocol / floor,
                      kelto::bench::at_most(protocol / floor, 3));
  }
}
