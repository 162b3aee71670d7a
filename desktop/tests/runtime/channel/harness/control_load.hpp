#pragma once

// A mixed load on a control session's runtime lane, shared by the leak test
// and the load benchmark: clients that each open one connection at a time
// and send a valid request, a malformed one, an oversized one, one trickled
// in small pieces, or one they abandon before its answer; and the figures of
// this process (descriptors, threads, resident memory) to compare around it.

#include <chrono>
#include <cstddef>
#include <map>
#include <string>

#include "control_harness.hpp"

namespace kelto::runtime_control::testing {

struct LoadOptions {
  int clients = 8;
  // The load ends after this many requests in all (0: no bound) or after
  // `duration` (0: no bound), whichever comes first.
  std::size_t requests = 0;
  std::chrono::milliseconds duration{0};
  // Between the pieces of a trickled request.
  std::chrono::milliseconds trickle_gap{2};
};

struct LoadFigures {
  std::size_t sent = 0;
  // Valid and trickled requests answered by their operation.
  std::size_t served = 0;
  // Every refusal, by its reason code.
  std::map<std::string, std::size_t> refusals;
  // Connections closed by the client before an answer.
  std::size_t abandoned = 0;
  // A request awaited an answer and none came within 15 s.
  std::size_t unanswered = 0;
  // An answer that its request cannot have earned: a malformed or oversized
  // request served, a valid one refused other than for back-pressure, or a
  // line that is not one JSON object. The first few, for the report.
  std::size_t wrong = 0;
  std::string wrong_examples;
};

[[nodiscard]] LoadFigures drive_load(ControlSession& session, const LoadOptions& options);

struct ProcessFigures {
  std::size_t descriptors = 0;
  std::size_t threads = 0;
  std::size_t resident_kib = 0;
};
[[nodiscard]] ProcessFigures process_figures();

// The figures once the channel has settled: a short mixed load first, so
// whatever the first connections set up for good is counted, then readings
// until several in a row agree (the listeners start their workers on their own
// threads, after the session is made).
[[nodiscard]] ProcessFigures starting_figures(ControlSession& session);

// Waits up to `timeout` for the descriptors and threads to come back to
// `before` (workers may still be closing the last connections); the figures
// at the end.
[[nodiscard]] ProcessFigures settled_figures(const ProcessFigures& before, std::chrono::milliseconds timeout);

}  // namespace kelto::runtime_control::testing
