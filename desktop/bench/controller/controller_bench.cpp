// Times, over 20 runs, from RuntimeController::start to the test runtime's
// backend answering on loopback, and from stop to its process group
// confirmed gone. Prints median and max in milliseconds.

#include <algorithm>
#include <thread>
#include <chrono>
#include <cstdio>
#include <vector>

#include "runtime_fixture.hpp"

using namespace std::chrono;
using namespace std::chrono_literals;

int main() {
  constexpr int kRuns = 20;
  std::vector<double> to_backend;
  std::vector<double> to_gone;
  kelto::testing::RuntimeFixture f;
  for (int i = 0; i < kRuns; ++i) {
    auto spec = f.spec();
    auto t0 = steady_clock::now();
    auto info = f.controller.start(spec);
    if (!info) {
      std::fprintf(stderr, "start failed: %s\n", info.error().code().c_str());
      return 1;
    }
    while (!kelto::testing::loopback_accepts(f.port)) std::this_thread::sleep_for(200us);
    auto t1 = steady_clock::now();
    auto stopped = f.controller.stop(kelto::runtime::controller::kCallerGrace);
    auto t2 = steady_clock::now();
    if (!stopped || kelto::testing::group_exists(static_cast<int>(info->pid))) {
      std::fprintf(stderr, "stop failed\n");
      return 1;
    }
    to_backend.push_back(duration<double, std::milli>(t1 - t0).count());
    to_gone.push_back(duration<double, std::milli>(t2 - t1).count());
  }
  auto report = [](const char* name, std::vector<double> v) {
    std::sort(v.begin(), v.end());
    double median = (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    std::printf("%s: median %.2f ms, max %.2f ms (%zu runs)\n", name, median, v.back(), v.size());
  };
  report("start -> backend answering", to_backend);
  report("stop -> group confirmed gone", to_gone);
  return 0;
}
