// The desktop's headless start: `--headless` from exec to its started line,
// running the test runtime through the fixture layout (whose manifest digest
// the benchmarked desktop is built with), beside the floor measured in the
// same run, alternating with it: the test runtime alone, exec'd bare into a
// group of its own, until its backend gives a first answer on loopback. The
// difference of the medians is the desktop's own share of the start.
//
//   kelto-headless-start-bench [N]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "kelto_bench/floors.hpp"
#include "kelto_bench/table.hpp"
#include "kelto_test_support/temp_dir.hpp"
#include "runtime_fixture.hpp"

namespace {

namespace bench = kelto::bench;
using namespace std::chrono_literals;

constexpr double kShareGoalMs = 150;

// The desktop's line once its runtime is started and owns the session.
constexpr std::string_view kStartedLine = "Headless runtime owns this session.";

bench::BareLaunch desktop_launch(const kelto::testing::TempDir& dir, std::uint16_t port) {
  bench::BareLaunch launch;
  launch.program = KELTO_HEADLESS_DESKTOP;
  launch.args = {"--headless"};
  launch.environment = {"HOME=" + (dir / "home").string(),
                        "PATH=/usr/bin:/bin",
                        "XDG_RUNTIME_DIR=" + dir.path().string(),
                        // No Secret Service: the store's preparation picks
                        // the owner-only files without waiting for a bus.
                        "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (dir / "no-bus").string(),
                        "KELTO_ELECTRON_RESOURCES_PATH=" KELTO_PACKAGED_RUNTIME_FIXTURE,
                        "KELTO_HOME=" + (dir / "data").string(),
                        "KELTO_PACKAGED_APP_STATE_DIR=" + (dir / "state").string(),
                        "KELTO_PACKAGED_BACKEND_URL=http://127.0.0.1:" + std::to_string(port),
                        "KELTO_TEST_RUNTIME_PROGRAM=" + kelto::testing::test_runtime_program().string()};
  // Its standard input held open: the headless desktop ends at its end.
  launch.input = "";
  launch.keep_input_open = true;
  launch.capture_output = true;
  return launch;
}

bench::BareLaunch runtime_launch(const kelto::testing::TempDir& dir, std::uint16_t port) {
  bench::BareLaunch launch;
  launch.program = kelto::testing::test_runtime_program().string();
  launch.environment = {"HOME=" + (dir / "home").string(), "PATH=/usr/bin:/bin",
                        "KELTO_BACKEND_URL=http://127.0.0.1:" + std::to_string(port)};
  return launch;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  kelto::testing::TempDir dir;
  std::vector<double> to_started, to_answer, floor;
  // The first start prepares the data and state folders; it is not counted.
  for (int run = -1; run < runs; ++run) {
    const auto port = kelto::testing::free_loopback_port();
    const auto began = bench::Clock::now();
    bench::BareChild desktop(desktop_launch(dir, port));
    if (!desktop.started() || !desktop.wait_for_output(kStartedLine, began + 30s)) {
      std::fprintf(stderr, "the desktop did not print its started line\n");
      return 1;
    }
    const double started = bench::milliseconds_since(began);
    if (!bench::wait_until_answering(port, began + 30s)) {
      std::fprintf(stderr, "the desktop's runtime never answered\n");
      return 1;
    }
    const double answered = bench::milliseconds_since(began);
    if (!desktop.terminate(bench::Clock::now() + 30s)) {
      std::fprintf(stderr, "the desktop did not end on SIGTERM\n");
      return 1;
    }

    const auto bare_began = bench::Clock::now();
    bench::BareChild runtime(runtime_launch(dir, port));
    if (!runtime.started() || !bench::wait_until_answering(port, bare_began + 10s)) {
      std::fprintf(stderr, "the bare runtime never answered\n");
      return 1;
    }
    const double bare = bench::milliseconds_since(bare_began);
    if (!runtime.terminate(bench::Clock::now() + 10s)) {
      std::fprintf(stderr, "the bare runtime did not end on SIGTERM\n");
      return 1;
    }
    if (run < 0) continue;
    to_started.push_back(started);
    to_answer.push_back(answered);
    floor.push_back(bare);
  }
  const auto started = bench::spread(to_started);
  const auto answered = bench::spread(to_answer);
  const auto bare = bench::spread(floor);
  const double share = started.median - bare.median;
  std::printf("%-40s: median %8.2f ms, max %8.2f ms (%d runs)\n", "desktop exec -> started line", started.median,
              started.max, runs);
  std::printf("%-40s: median %8.2f ms, max %8.2f ms\n", "desktop exec -> runtime answering", answered.median,
              answered.max);
  std::printf("%-40s: median %8.2f ms, max %8.2f ms\n", "floor: runtime exec -> first answer", bare.median,
              bare.max);
  std::printf("the desktop's own share: %.2f ms (goal under %.0f ms), ratio %.2fx\n", share, kShareGoalMs,
              started.median / bare.median);
  char goal[64];
  std::snprintf(goal, sizeof goal, "share < %.0f ms: %.1f ms %s", kShareGoalMs, share,
                share < kShareGoalMs ? "met" : "MISSED");
  bench::row("headless start, exec to started line", bench::milliseconds(started.median),
             bench::milliseconds(bare.median), started.median / bare.median, goal);
  return 0;
}
