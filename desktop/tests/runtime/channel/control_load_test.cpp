// A thousand requests from eight clients at once, valid, malformed,
// oversized, trickled and abandoned: each awaited request gets the answer
// it earned, and the listener gives back every descriptor and thread it
// took for them.

#include <gtest/gtest.h>

#include "harness/control_load.hpp"

namespace kelto::runtime_control {
namespace {

using namespace std::chrono_literals;
using testing::ControlSession;

TEST(ControlChannelLoad, MixedLoadLeavesNoDescriptorOrThreadBehind) {
  ControlSession session;
  const auto before = testing::starting_figures(session);

  const auto load = testing::drive_load(session, {.clients = 8, .requests = 1000});
  const auto after = testing::settled_figures(before, 10s);

  EXPECT_EQ(load.sent, 1000u);
  EXPECT_EQ(load.unanswered, 0u);
  EXPECT_EQ(load.wrong, 0u) << load.wrong_examples;
  EXPECT_GT(load.served, 0u);
  EXPECT_GT(load.abandoned, 0u);
  for (const auto* reason : {"runtime_control_request_invalid", "runtime_control_request_too_large"}) {
    EXPECT_GT(load.refusals.contains(reason) ? load.refusals.at(reason) : 0u, 0u) << reason;
  }
  std::size_t answered = load.served;
  for (const auto& [reason, count] : load.refusals) answered += count;
  EXPECT_EQ(answered + load.abandoned, load.sent);

  EXPECT_EQ(after.descriptors, before.descriptors) << "threads " << before.threads << " -> " << after.threads;
  EXPECT_EQ(after.threads, before.threads);
  // The channel still serves once the load is over.
  const std::string status = session.request(session.gate().tokens.control.reveal(), "power_keep_awake_status");
  EXPECT_EQ(testing::reason_of(session.call(Lane::runtime_control, status)), "power_keep_awake_idle");
}

}  // namespace
}  // namespace kelto::runtime_control
