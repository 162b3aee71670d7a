// Start-to-ready and stop-to-gone times of a trivial managed service: the
// runtime's "start_llama" and "stop_llama" over the real control channel,
// the service started under the supervisor mode of the test host.
//
//   start-to-ready: from sending "start_llama" until the log drain has seen
//                   the service's readiness line;
//   stop-to-gone:   from sending "stop_llama" until its answer, which comes
//                   once the service's process group is confirmed gone.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "managed_support.hpp"

namespace {

using namespace kelto::runtime_control::managed;
using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void report(const char* name, std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  const double median = samples.size() % 2 == 1
                            ? samples[samples.size() / 2]
                            : (samples[samples.size() / 2 - 1] + samples[samples.size() / 2]) / 2;
  std::printf("%-16s median %8.2f ms   max %8.2f ms   (%zu runs)\n", name, median, samples.back(), samples.size());
}

}  // namespace

int main() {
  constexpr int kRuns = 20;
  testing::ManagedSession s;
  const std::string server = testing::stock_model_server(s);
  std::vector<double> start_to_ready, stop_to_gone;
  for (int run = 0; run < kRuns; ++run) {
    const auto port = testing::free_port();
    testing::Start start{.executable = server,
                         .args = {"--port", std::to_string(port), "--ready"},
                         .endpoint = testing::endpoint_of(port),
                         .log_path = s.log("bench.log").string(),
                         .extra = R"("gpu_device":"mps")"};
    const auto began = Clock::now();
    auto accepted = s.call("start_llama", start.members());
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
  }
  report("start-to-ready", start_to_ready);
  report("stop-to-gone", stop_to_gone);
  return 0;
}
