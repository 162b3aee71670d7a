// The control channel under a mixed load: eight clients, each one
// connection at a time, sending valid, malformed, oversized, trickled and
// abandoned requests to the runtime lane for a minute. Reports the requests
// served, the refusals by reason, and this process's descriptors, threads
// and resident memory before the load and once it is over, since a
// listener that keeps one descriptor or thread per odd peer fails only
// after hours.
//
//   kelto_control_load_bench [SECONDS]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "harness/control_load.hpp"
#include "kelto_bench/table.hpp"

namespace {

namespace rc = kelto::runtime_control;
namespace bench = kelto::bench;
using Clock = std::chrono::steady_clock;

void figure_row(const char* figure, std::size_t before, std::size_t after, bool must_return) {
  const double ratio = before > 0 ? static_cast<double>(after) / static_cast<double>(before) : 0;
  bench::row(figure, std::to_string(after), std::to_string(before), ratio,
             must_return ? bench::at_most(ratio, 1.0) : "");
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 60;
  rc::testing::ControlSession session;
  const auto before = rc::testing::starting_figures(session);

  const auto began = Clock::now();
  const auto load = rc::testing::drive_load(session, {.clients = 8, .duration = std::chrono::seconds(seconds)});
  const double took = std::chrono::duration<double>(Clock::now() - began).count();
  const auto after = rc::testing::settled_figures(before, std::chrono::seconds(10));

  std::printf("clients: 8, %.1f s\n", took);
  std::printf("requests sent       : %zu (%.0f /s)\n", load.sent, static_cast<double>(load.sent) / took);
  std::printf("served              : %zu\n", load.served);
  for (const auto& [reason, count] : load.refusals) std::printf("refused %-36s: %zu\n", reason.c_str(), count);
  std::printf("abandoned by client : %zu\n", load.abandoned);
  std::printf("no answer           : %zu\n", load.unanswered);
  std::printf("wrong answer        : %zu\n%s", load.wrong, load.wrong_examples.c_str());
  std::printf("descriptors         : %zu before, %zu after\n", before.descriptors, after.descriptors);
  std::printf("threads             : %zu before, %zu after\n", before.threads, after.threads);
  std::printf("resident memory     : %zu KiB before, %zu KiB after\n", before.resident_kib, after.resident_kib);

  bench::row("mixed load, requests served", bench::rate(static_cast<double>(load.served) / took, "req/s"),
             bench::rate(static_cast<double>(load.sent) / took, "req/s"),
             static_cast<double>(load.sent) / std::max<double>(1, static_cast<double>(load.served)));
  figure_row("mixed load, descriptors after/before", before.descriptors, after.descriptors, true);
  figure_row("mixed load, threads after/before", before.threads, after.threads, true);
  figure_row("mixed load, resident KiB after/before", before.resident_kib, after.resident_kib, false);
  const bool sound = load.unanswered == 0 && load.wrong == 0 && after.descriptors <= before.descriptors &&
                     after.threads <= before.threads;
  if (!sound) std::fprintf(stderr, "the load left descriptors or threads behind, or went unanswered\n");
  return sound ? 0 : 1;
}
