// Times, over N runs (20 by default), from RuntimeController::start to the test runtime's
// backend answering on loopback, and from stop to its process group
// confirmed gone; beside each, its floor in the same run: the same test
// runtime started by a bare spawn into a group of its own, with the same
// environment and a hand-off of the same size written to its stdin, until
// its backend accepts on loopback; and a bare SIGTERM to that group until it
// is gone. The two alternate run by run. Prints median and max in
// milliseconds and the ratio of the medians.
//
//   kelto-controller-bench [N]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "kelto_bench/floors.hpp"
#include "kelto_bench/table.hpp"
#include "kelto_core/json.hpp"
#include "runtime_fixture.hpp"

using namespace std::chrono;
using namespace std::chrono_literals;
namespace bench = kelto::bench;

namespace {

// The runtime's own launch, as the controller made it: its environment and
// a hand-off with the same names and value lengths (not the secrets).
bench::BareLaunch bare_launch_like(const kelto::testing::RuntimeReport& report) {
  bench::BareLaunch launch;
  launch.program = kelto::testing::test_runtime_program().string();
  for (const auto& [name, value] : report.env) launch.environment.push_back(name + "=" + value);
  if (!report.handoff.empty()) {
    kelto::json::Value handoff = kelto::json::Object{};
    for (const auto& [name, value] : report.handoff) handoff.push(name, std::string(value.size(), 'h'));
    launch.input = kelto::json::write(handoff);
  }
  return launch;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  std::vector<double> to_backend, to_gone, floor_start, floor_stop;
  kelto::testing::RuntimeFixture f;
  std::optional<bench::BareLaunch> bare;
  for (int i = 0; i < runs; ++i) {
    auto spec = f.spec();
    auto t0 = steady_clock::now();
    auto info = f.controller.start(spec);
    if (!info) {
      std::fprintf(stderr, "start failed: %s\n", info.error().code().c_str());
      return 1;
    }
    while (!kelto::testing::loopback_accepts(f.port)) std::this_thread::sleep_for(200us);
    auto t1 = steady_clock::now();
    if (!bare) {
      auto report = kelto::testing::wait_runtime_report(f.report_path(), 10s);
      if (!report) {
        std::fprintf(stderr, "the test runtime wrote no report\n");
        return 1;
      }
      bare = bare_launch_like(*report);
    }
    auto stopped = f.controller.stop(kelto::runtime::controller::kCallerGrace);
    auto t2 = steady_clock::now();
    if (!stopped || kelto::testing::group_exists(static_cast<int>(info->pid))) {
      std::fprintf(stderr, "stop failed\n");
      return 1;
    }
    to_backend.push_back(duration<double, std::milli>(t1 - t0).count());
    to_gone.push_back(duration<double, std::milli>(t2 - t1).count());

    const auto b0 = bench::Clock::now();
    bench::BareChild child(*bare);
    if (!child.started() || !bench::wait_until_accepting(f.port, b0 + 10s)) {
      std::fprintf(stderr, "the bare start failed\n");
      return 1;
    }
    floor_start.push_back(bench::milliseconds_since(b0));
    const auto b1 = bench::Clock::now();
    if (!child.terminate(b1 + 10s)) {
      std::fprintf(stderr, "the bare stop failed\n");
      return 1;
    }
    floor_stop.push_back(bench::milliseconds_since(b1));
  }
  auto pair = [](const char* name, const std::vector<double>& measured, const std::vector<double>& floor) {
    const auto m = bench::spread(measured);
    const auto b = bench::spread(floor);
    std::printf("%-30s: median %7.2f ms, max %7.2f ms (%zu runs)\n", name, m.median, m.max, measured.size());
    std::printf("%-30s: median %7.2f ms, max %7.2f ms, ratio %.2fx\n", "  floor", b.median, b.max,
                m.median / b.median);
    bench::row(name, bench::milliseconds(m.median), bench::milliseconds(b.median), m.median / b.median);
  };
  pair("start -> backend answering", to_backend, floor_start);
  pair("stop -> group confirmed gone", to_gone, floor_stop);
  return 0;
}
