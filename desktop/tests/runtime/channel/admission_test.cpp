#include "runtime/channel/dispatch/admission.hpp"

#include <gtest/gtest.h>

#include "harness/control_harness.hpp"
#include "runtime/channel/dispatch/session_private_control.hpp"

namespace kelto::runtime_control {
namespace {

using testing::ControlSession;
using testing::reason_of;

// A gate that answers one fixed outcome, to see how admission maps it.
class FixedGate final : public PrivateControl {
 public:
  PrivateControlSubmit submit;
  PrivateControlNext next;
  PrivateControlSubmit submit_request(std::uint16_t, std::uint64_t, std::uint32_t, std::uint8_t,
                                      std::uint64_t) override {
    return submit;
  }
  PrivateControlNext process_next(std::uint64_t) override { return next; }
  void close() override {}
};

TEST(Admission, PrivateControlOutcomesMapToReasons) {
  using Stage = PrivateControlSubmit::Stage;
  ControlSession session({.start_listeners = false});
  auto request = *read_wire_request(session.request(session.bridge().tokens.control.reveal(),
                                                    "power_keep_awake_status"));
  struct Case {
    PrivateControlSubmit submit;
    PrivateControlNext next;
    std::string reason;  // "" = admitted
  } cases[] = {
      {{Stage::submit, 14}, {false, 7}, ""},
      {{Stage::submit, 14}, {false, 9}, "runtime_control_request_invalid"},
      {{Stage::submit, 1}, {}, "runtime_control_session_mismatch"},
      {{Stage::submit, 2}, {}, "runtime_control_sequence_invalid"},
      {{Stage::submit, 4}, {}, "runtime_control_backpressure"},
      {{Stage::submit, 6}, {}, "runtime_control_unavailable"},
      {{Stage::submit, 13}, {}, "runtime_control_request_invalid"},
      {{Stage::frame, 6}, {}, "runtime_control_request_invalid"},
      {{Stage::envelope, 12}, {}, "runtime_control_request_invalid"},
      {{Stage::envelope, 1}, {}, "runtime_control_session_mismatch"},
      {{Stage::submit, 14}, {true, 7}, "runtime_control_request_cancelled"},
      {{Stage::submit, 14}, {true, 10}, "runtime_control_deadline_exceeded"},
      {{Stage::submit, 14}, {true, 9}, "runtime_control_request_invalid"},
  };
  for (const auto& c : cases) {
    auto gate = std::make_unique<FixedGate>();
    gate->submit = c.submit;
    gate->next = c.next;
    **session.bridge().private_control.lock("x") = std::move(gate);
    auto refusal = admit_regular_control_request(request, session.bridge(), Lane::runtime_control);
    EXPECT_EQ(refusal ? reason_of(*json::parse(refusal->json())) : "", c.reason) << c.reason;
  }
}

TEST(Admission, SequenceFollowsRequestsAndStopsAtItsEnd) {
  ControlSession session({.start_listeners = false});
  auto request = *read_wire_request(session.request(session.bridge().tokens.control.reveal(),
                                                    "power_keep_awake_status"));
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(admit_regular_control_request(request, session.bridge(), Lane::runtime_control));
  }
  EXPECT_EQ(session.bridge().sequence.load(), 4u);
  session.bridge().sequence.store(UINT64_MAX);
  auto refusal = admit_regular_control_request(request, session.bridge(), Lane::runtime_control);
  ASSERT_TRUE(refusal);
  EXPECT_EQ(reason_of(*json::parse(refusal->json())), "runtime_control_sequence_invalid");
}

TEST(Admission, UnwiredGateRefusesAsUnavailable) {
  ControlSession session({.start_listeners = false});
  **session.bridge().private_control.lock("x") = std::make_unique<Unavailable<PrivateControl>>();
  auto request = *read_wire_request(session.request(session.bridge().tokens.control.reveal(),
                                                    "power_keep_awake_status"));
  auto refusal = admit_regular_control_request(request, session.bridge(), Lane::runtime_control);
  ASSERT_TRUE(refusal);
  EXPECT_EQ(reason_of(*json::parse(refusal->json())), "runtime_control_unavailable");
}

TEST(Admission, ClassesAndLanes) {
  EXPECT_EQ(operation_class(Operation::private_inference_broker), 7);
  EXPECT_EQ(operation_class(Operation::notification_encrypt_presentation), 8);
  EXPECT_EQ(operation_class(Operation::status_backend), 9);
  EXPECT_EQ(operation_class(Operation::source_backend_attestation), 7);
  EXPECT_EQ(operation_class(Operation::stt_inventory), 7);
  EXPECT_EQ(operation_class(Operation::chrome_launch), 9);
  EXPECT_EQ(operation_class(Operation::persist_run_cancellation), 11);
  EXPECT_EQ(operation_class(Operation::persist_wake_up_schedule_tick), 12);
  EXPECT_EQ(operation_class(Operation::gateway_presence), 13);
  EXPECT_EQ(operation_class(Operation::relay_check), 14);
  EXPECT_TRUE(lane_serves(Lane::browser_control, Operation::chrome_launch));
  EXPECT_FALSE(lane_serves(Lane::runtime_control, Operation::chrome_launch));
  EXPECT_TRUE(lane_serves(Lane::runtime_control, Operation::browser_import_helper_host_status) == false);
  EXPECT_TRUE(lane_serves(Lane::runtime_control, Operation::code_stop_workspace));
}

}  // namespace
}  // namespace kelto::runtime_control

namespace kelto::runtime_control {
namespace {

TEST(Admission, SessionBridgeAdmitsInOrderUntilClosed) {
  testing::ControlSession session({.start_listeners = false});
  auto request = *read_wire_request(session.request(session.bridge().tokens.control.reveal(),
                                                    "power_keep_awake_status"));
  for (int i = 0; i < 20; ++i) {
    ASSERT_FALSE(admit_regular_control_request(request, session.bridge(), Lane::runtime_control)) << i;
  }
  // A number taken out of turn no longer matches the bridge's next one.
  session.bridge().sequence.fetch_add(1);
  auto skipped = admit_regular_control_request(request, session.bridge(), Lane::runtime_control);
  ASSERT_TRUE(skipped);
  EXPECT_EQ(testing::reason_of(*json::parse(skipped->json())), "runtime_control_sequence_invalid");
  (**session.bridge().private_control.lock("x"))->close();
  auto closed = admit_regular_control_request(request, session.bridge(), Lane::runtime_control);
  ASSERT_TRUE(closed);
  EXPECT_EQ(testing::reason_of(*json::parse(closed->json())), "runtime_control_unavailable");
}

TEST(Admission, SessionBridgeNeedsAPrintableSessionIdentifier) {
  EXPECT_TRUE(open_session_private_control("session-1"));
  EXPECT_EQ(open_session_private_control("bad\tid").error(), "invalid_session_receipt");
  EXPECT_EQ(open_session_private_control("").error(), "invalid_session_receipt");
}

}  // namespace
}  // namespace kelto::runtime_control
