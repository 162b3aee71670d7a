// Cost of one control request against the physical floor of the same
// exchange without any parsing: N sequential keep-awake requests (acquire,
// renew, release) through the real listener, beside N raw loopback round
// trips (connect, write, shut down the sending side, read one line) to a
// server that answers a fixed line.
//
//   kelto_control_channel_bench [N]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "harness/control_harness.hpp"
#include "kelto_bench/raw_server.hpp"
#include "kelto_bench/table.hpp"
#include "kelto_test_support/latency.hpp"
#include "kelto_test_support/loopback_client.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using kelto::runtime_control::Lane;
using kelto::testing::measure;
using kelto::testing::RawServer;

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::max(10, std::atoi(argv[1])) : 3000;
  kelto::runtime_control::testing::ControlSession session;
  RawServer raw;
  const std::string policy(session.gate().tokens.policy.reveal());
  const std::string raw_request = session.request(policy, "power_keep_awake_status");

  // Warm both paths.
  for (int i = 0; i < 50; ++i) {
    kelto::testing::round_trip(raw.port(), raw_request);
    (void)session.call_text(Lane::runtime_control, raw_request);
  }

  auto floor = measure(n, [&](int) { kelto::testing::round_trip(raw.port(), raw_request); });

  std::string lease;
  bool failed = false;
  auto control = measure(n, [&](int i) {
    std::string request;
    switch (i % 3) {
      case 0: request = session.request(policy, "power_keep_awake_acquire", R"("reason":"agent_run","lease_ms":60000)"); break;
      case 1: request = session.request(policy, "power_keep_awake_renew", R"("lease_id":")" + lease + R"(","lease_ms":60000)"); break;
      default: request = session.request(policy, "power_keep_awake_release", R"("lease_id":")" + lease + "\""); break;
    }
    auto answer = session.call(Lane::runtime_control, request);
    if (i % 3 == 0) {
      const auto* id = answer.find("lease_id");
      if (id == nullptr || !id->is_string()) {
        failed = true;
        return;
      }
      lease = id->as_string();
    }
  });
  if (failed) {
    std::fprintf(stderr, "keep-awake requests failed\n");
    return 1;
  }

  std::printf("requests: %d each\n", n);
  std::printf("raw loopback round trip : %8.0f req/s  p50 %7.1f us  p99 %7.1f us\n", floor.per_second,
              floor.p50_us, floor.p99_us);
  std::printf("control keep-awake      : %8.0f req/s  p50 %7.1f us  p99 %7.1f us\n", control.per_second,
              control.p50_us, control.p99_us);
  const double ratio = control.p50_us / floor.p50_us;
  std::printf("per-request cost ratio (p50): %.2fx\n", ratio);
  kelto::bench::row("keep-awake request (p50)", kelto::bench::microseconds(control.p50_us),
                    kelto::bench::microseconds(floor.p50_us), ratio, kelto::bench::at_most(ratio, 1.5));
  return 0;
}
