// Start-to-ready and stop-to-gone times of a trivial managed service: the
// runtime's "start_llama" and "stop_llama" over the real control channel,
// the service started under the supervisor mode of the test host.
//
//   start-to-ready: from sending "start_llama" until the log drain has seen
//                   the service's readiness line (the time until the start
//                   is answered is shown apart);
//   stop-to-gone:   from sending "stop_llama" until its answer, which comes
//                   once the service's process group is confirmed gone.
//
// Beside each, its floor in the same run, alternating with it: the same
// service started by a bare spawn into a group of its own until its
// readiness line, and stopped by a bare SIGTERM to that group until it is
// gone.
//
//   kelto-managed-bench [N]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "kelto_bench/floors.hpp"
#include "kelto_bench/table.hpp"
#include "managed_support.hpp"

extern char** environ;

namespace {

using namespace kelto::runtime_control::managed;
namespace bench = kelto::bench;
using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void report(const char* name, const std::vector<double>& samples) {
  const auto s = bench::spread(samples);
  std::printf("%-26s median %8.2f ms   max %8.2f ms   (%zu runs)\n", name, s.median, s.max, samples.size());
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  testing::ManagedSession s;
  const std::string server = testing::stock_model_server(s);
  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) environment.emplace_back(*e);
  std::vector<double> start_to_answer, start_to_ready, stop_to_gone, floor_ready, floor_gone;
  for (int run = 0; run < runs; ++run) {
    const auto port = testing::free_port();
    testing::Start start{.executable = server,
                         .args = {"--port", std::to_string(port), "--ready"},
                         .endpoint = testing::endpoint_of(port),
                         .log_path = s.log("bench.log").string(),
                         .extra = R"("gpu_device":"mps")"};
    const auto began = Clock::now();
    auto accepted = s.call("start_llama", start.members());
    start_to_answer.push_back(ms(Clock::now() - began));
    const std::string receipt = testing::ManagedSession::receipt_of(accepted);
    if (receipt.empty()) {
      std::fprintf(stderr, "start refused: %s\n", kelto::json::write(accepted).c_str());
      return 1;
    }
    bool ready = false;
    for (auto deadline = Clock::now() + std::chrono::seconds(30); !ready && Clock::now() < deadline;) {
      {
        auto services = s.state().services.lock(kPoisoned);
        auto& slot = (*services)->incumbent(ServiceKind::llama);
        ready = slot && slot->log_drain && slot->log_drain->ready();
      }
      if (!ready) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    if (!ready) {
      std::fprintf(stderr, "the service never became ready\n");
      return 1;
    }
    start_to_ready.push_back(ms(Clock::now() - began));
    const auto stopping = Clock::now();
    auto stopped = s.call("stop_llama", testing::receipt_member(receipt));
    stop_to_gone.push_back(ms(Clock::now() - stopping));
    if (kelto::runtime_control::testing::reason_of(stopped) != "managed_llama_stopped") {
      std::fprintf(stderr, "stop refused: %s\n", kelto::json::write(stopped).c_str());
      return 1;
    }

    const auto bare_began = bench::Clock::now();
    bench::BareLaunch launch;
    launch.program = server;
    launch.args = start.args;
    launch.environment = environment;
    launch.capture_output = true;
    bench::BareChild child(launch);
    if (!child.started() ||
        !child.wait_for_output("listening on " + testing::endpoint_of(port), bare_began + std::chrono::seconds(10))) {
      std::fprintf(stderr, "the bare start never became ready\n");
      return 1;
    }
    floor_ready.push_back(bench::milliseconds_since(bare_began));
    const auto bare_stopping = bench::Clock::now();
    if (!child.terminate(bare_stopping + std::chrono::seconds(10))) {
      std::fprintf(stderr, "the bare stop failed\n");
      return 1;
    }
    floor_gone.push_back(bench::milliseconds_since(bare_stopping));
  }
  report("start answered", start_to_answer);
  report("start-to-ready", start_to_ready);
  report("  floor: spawn to ready", floor_ready);
  report("stop-to-gone", stop_to_gone);
  report("  floor: SIGTERM to gone", floor_gone);
  const double ready_ratio = bench::spread(start_to_ready).median / bench::spread(floor_ready).median;
  const double gone_ratio = bench::spread(stop_to_gone).median / bench::spread(floor_gone).median;
  std::printf("ratios of the medians: start-to-ready %.2fx (goal <= 2x), stop-to-gone %.2fx\n", ready_ratio,
              gone_ratio);
  bench::row("start-to-ready", bench::milliseconds(bench::spread(start_to_ready).median),
             bench::milliseconds(bench::spread(floor_ready).median), ready_ratio, bench::at_most(ready_ratio, 2));
  bench::row("stop-to-gone", bench::milliseconds(bench::spread(stop_to_gone).median),
             bench::milliseconds(bench::spread(floor_gone).median), gone_ratio);
  return 0;
}
