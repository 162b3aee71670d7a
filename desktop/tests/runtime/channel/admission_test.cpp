#include "runtime/channel/dispatch/admission.hpp"

#include <gtest/gtest.h>

#include "harness/request_text.hpp"
#include "harness/unwired_handlers.hpp"
#include "runtime/channel/dispatch/session_private_control.hpp"

namespace kelto::runtime_control {
namespace {

std::string reason_of(const WireResponse& refusal) {
  const auto answer = json::parse(refusal.json());
  const json::Value* code = answer ? answer->find("reason_code") : nullptr;
  return code != nullptr && code->is_string() ? code->as_string() : std::string();
}

// The admission state of a session over its real private control bridge,
// and a request of it admission has to sequence.
class AdmissionTest : public ::testing::Test {
 protected:
  SessionGate session;
  const FamilyHandlers handlers = testing::unwired_handlers();
  WireRequest request;

  void SetUp() override {
    session.session_id = "session-1";
    session.tokens = *SessionTokens::fresh();
    **session.private_control.lock("x") = *open_session_private_control(session.session_id);
    request = *read_wire_request(testing::request_text(session.tokens.control.reveal(), session.session_id,
                                                       "power_keep_awake_status"));
  }

  // The refusal's reason code, or "" when admitted.
  std::string admit() {
    auto refusal = admit_regular_control_request(request, session, handlers, Lane::runtime_control);
    return refusal ? reason_of(*refusal) : "";
  }
};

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

TEST_F(AdmissionTest, PrivateControlOutcomesMapToReasons) {
  using Stage = PrivateControlSubmit::Stage;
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
    **session.private_control.lock("x") = std::move(gate);
    EXPECT_EQ(admit(), c.reason) << c.reason;
  }
}

TEST_F(AdmissionTest, SequenceFollowsRequestsAndStopsAtItsEnd) {
  for (int i = 0; i < 3; ++i) EXPECT_EQ(admit(), "");
  EXPECT_EQ(session.sequence.load(), 4u);
  session.sequence.store(UINT64_MAX);
  EXPECT_EQ(admit(), "runtime_control_sequence_invalid");
}

TEST_F(AdmissionTest, UnwiredGateRefusesAsUnavailable) {
  **session.private_control.lock("x") = std::make_unique<Unavailable<PrivateControl>>();
  EXPECT_EQ(admit(), "runtime_control_unavailable");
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

TEST_F(AdmissionTest, SessionBridgeAdmitsInOrderUntilClosed) {
  for (int i = 0; i < 20; ++i) ASSERT_EQ(admit(), "") << i;
  // A number taken out of turn no longer matches the bridge's next one.
  session.sequence.fetch_add(1);
  EXPECT_EQ(admit(), "runtime_control_sequence_invalid");
  (**session.private_control.lock("x"))->close();
  EXPECT_EQ(admit(), "runtime_control_unavailable");
}

TEST(Admission, SessionBridgeNeedsAPrintableSessionIdentifier) {
  EXPECT_TRUE(open_session_private_control("session-1"));
  EXPECT_EQ(open_session_private_control("bad\tid").error(), "invalid_session_receipt");
  EXPECT_EQ(open_session_private_control("").error(), "invalid_session_receipt");
}

}  // namespace
}  // namespace kelto::runtime_control
