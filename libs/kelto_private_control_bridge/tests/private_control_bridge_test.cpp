#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "kelto_private_control_bridge/private_control_bridge.hpp"

namespace kelto::private_control_bridge {
namespace {

using worker_control::ControlFrame;

Binding binding_of(std::uint8_t fill) {
  Binding b{};
  b.fill(fill);
  return b;
}

SessionReceipt receipt() { return SessionReceipt::try_new("session-1", binding_of(7)).value(); }

ControlEnvelope request(std::uint64_t sequence, std::uint8_t request_class,
                        std::uint32_t deadline_ms = 5'000) {
  auto frame = ControlFrame::request(request_class + 1, sequence, deadline_ms, {}).value();
  return ControlEnvelope::request(receipt(), std::move(frame), request_class).value();
}

ControlEnvelope cancellation(std::uint64_t sequence, std::vector<std::uint8_t> payload,
                             std::uint8_t frame_type = 3) {
  ControlEnvelope envelope;
  envelope.session_id = "session-1";
  envelope.binding = binding_of(7);
  envelope.frame.sequence = sequence;
  envelope.frame.deadline_ms = 5'000;
  envelope.frame.frame_type = frame_type;
  envelope.frame.payload = std::move(payload);
  return envelope;
}

std::vector<std::uint8_t> big_endian(std::uint64_t value) {
  std::vector<std::uint8_t> out(8);
  for (int i = 7; i >= 0; --i, value >>= 8) out[static_cast<std::size_t>(i)] = value & 0xFF;
  return out;
}

PrivateControlBridge bridge(std::size_t capacity = 16) {
  return PrivateControlBridge::try_new(receipt(), capacity).value();
}

TEST(SessionReceipt, AcceptsOnlyPrintableIdentifiersAndANonZeroBinding) {
  struct Case {
    std::string id;
    Binding binding;
    bool valid;
  };
  Binding one_bit{};
  one_bit[31] = 1;
  const Case cases[] = {
      {"", binding_of(1), false},
      {std::string(257, 'a'), binding_of(1), false},
      {"tab\there", binding_of(1), false},
      {"del\x7f", binding_of(1), false},
      {"high\x80", binding_of(1), false},
      {"session", Binding{}, false},
      {std::string(256, '~'), binding_of(1), true},
      {" spaces are printable ", one_bit, true},
  };
  for (const auto& c : cases) {
    auto r = SessionReceipt::try_new(c.id, c.binding);
    EXPECT_EQ(r.has_value(), c.valid) << c.id;
    if (!r) {
      EXPECT_EQ(r.error(), BridgeOutcome::receipt_invalid);
    }
  }
}

TEST(PrivateControlBridge, CapacityIsOneToSixtyFour) {
  EXPECT_EQ(PrivateControlBridge::try_new(receipt(), 0).error(), BridgeOutcome::backpressure);
  EXPECT_EQ(PrivateControlBridge::try_new(receipt(), 65).error(), BridgeOutcome::backpressure);
  EXPECT_TRUE(PrivateControlBridge::try_new(receipt(), 64));
  EXPECT_TRUE(PrivateControlBridge::try_new(receipt(), 1));
}

TEST(ControlEnvelope, PairsKindWithClass) {
  struct Case {
    std::uint16_t kind;
    std::uint8_t request_class;
    std::vector<std::uint8_t> payload;
    bool valid;
  };
  const Case cases[] = {
      {1, 0, {}, true},  {15, 14, {}, true}, {16, 15, {}, false},
      {2, 0, {}, false}, {1, 0, {1}, false},
  };
  for (const auto& c : cases) {
    auto frame = ControlFrame::request(c.kind, 1, 5'000, c.payload).value();
    auto envelope = ControlEnvelope::request(receipt(), frame, c.request_class);
    EXPECT_EQ(envelope.has_value(), c.valid) << c.kind << "/" << int(c.request_class);
    if (!envelope) {
      EXPECT_EQ(envelope.error(), BridgeOutcome::kind_mismatch);
    }
  }
  auto not_request = ControlFrame::request(1, 1, 5'000, {}).value();
  not_request.frame_type = 3;
  EXPECT_EQ(ControlEnvelope::request(receipt(), not_request, 0).error(),
            BridgeOutcome::kind_mismatch);
}

TEST(PrivateControlBridge, AdmitsRequestsInSequenceOrder) {
  auto b = bridge();
  EXPECT_EQ(b.submit(request(2, 3), 0), BridgeOutcome::sequence_invalid);
  EXPECT_EQ(b.next_sequence(), 1u);  // an out-of-order number spends nothing
  EXPECT_EQ(b.submit(request(1, 3), 0), BridgeOutcome::accepted);
  EXPECT_EQ(b.submit(request(2, 4), 0), BridgeOutcome::accepted);
  EXPECT_EQ(b.process_next(10).value(), 3);
  EXPECT_EQ(b.process_next(10).value(), 4);
  EXPECT_EQ(b.process_next(10).error(), BridgeOutcome::queue_empty);
}

TEST(PrivateControlBridge, RefusedRequestsStillSpendTheirSequence) {
  struct Case {
    ControlEnvelope envelope;
    BridgeOutcome outcome;
  };
  auto wrong_kind = request(1, 2);
  wrong_kind.frame.kind = 9;
  auto class_fifteen = request(2, 2);
  class_fifteen.request_class = 15;
  class_fifteen.frame.kind = 16;
  auto with_payload = request(3, 2);
  with_payload.frame.payload = {1};
  std::vector<Case> cases;
  cases.push_back({std::move(wrong_kind), BridgeOutcome::kind_mismatch});
  cases.push_back({std::move(class_fifteen), BridgeOutcome::kind_mismatch});
  cases.push_back({std::move(with_payload), BridgeOutcome::payload_unexpected});
  cases.push_back({cancellation(4, {}, 2), BridgeOutcome::frame_refused});
  cases.push_back({cancellation(5, {1, 2, 3}), BridgeOutcome::cancel_invalid});
  cases.push_back({cancellation(6, big_endian(0)), BridgeOutcome::cancel_invalid});
  cases.push_back({cancellation(7, big_endian(1)), BridgeOutcome::cancel_target_unknown});
  auto b = bridge();
  for (auto& c : cases) {
    auto sequence = c.envelope.frame.sequence;
    EXPECT_EQ(b.submit(std::move(c.envelope), 0), c.outcome) << sequence;
    EXPECT_EQ(b.next_sequence(), sequence + 1);
  }
  EXPECT_EQ(b.submit(request(8, 0), 0), BridgeOutcome::accepted);
}

TEST(PrivateControlBridge, RefusesAnotherSession) {
  auto b = bridge();
  auto other_binding = request(1, 0);
  other_binding.binding[0] ^= 1;
  EXPECT_EQ(b.submit(std::move(other_binding), 0), BridgeOutcome::session_mismatch);
  auto other_id = request(1, 0);
  other_id.session_id = "session-2";
  EXPECT_EQ(b.submit(std::move(other_id), 0), BridgeOutcome::session_mismatch);
  EXPECT_EQ(b.next_sequence(), 1u);
}

TEST(PrivateControlBridge, AFullQueueClosesTheBridge) {
  auto b = bridge(16);
  for (std::uint64_t s = 1; s <= 16; ++s) EXPECT_EQ(b.submit(request(s, 1), 0), BridgeOutcome::accepted);
  EXPECT_EQ(b.submit(request(17, 1), 0), BridgeOutcome::backpressure);
  EXPECT_TRUE(b.is_closed());
  EXPECT_EQ(b.submit(request(18, 1), 0), BridgeOutcome::closed);
  EXPECT_EQ(b.process_next(0).error(), BridgeOutcome::closed);
}

TEST(PrivateControlBridge, CancelledRequestsAreReportedWhenTaken) {
  auto b = bridge();
  ASSERT_EQ(b.submit(request(1, 5), 0), BridgeOutcome::accepted);
  ASSERT_EQ(b.submit(request(2, 6), 0), BridgeOutcome::accepted);
  EXPECT_EQ(b.submit(cancellation(3, big_endian(1)), 0), BridgeOutcome::accepted);
  EXPECT_EQ(b.process_next(1).error(), BridgeOutcome::cancelled);
  EXPECT_EQ(b.process_next(1).value(), 6);
  // The cancelled request is gone; cancelling it again names nothing.
  EXPECT_EQ(b.submit(cancellation(4, big_endian(1)), 0), BridgeOutcome::cancel_target_unknown);
}

TEST(PrivateControlBridge, DeadlineIsInclusive) {
  auto b = bridge();
  ASSERT_EQ(b.submit(request(1, 0, 5'000), 1'000), BridgeOutcome::accepted);
  ASSERT_EQ(b.submit(request(2, 0, 5'000), 1'000), BridgeOutcome::accepted);
  ASSERT_EQ(b.submit(request(3, 0, 5'000), 1'000), BridgeOutcome::accepted);
  EXPECT_EQ(b.process_next(6'000).value(), 0);  // exactly at the deadline
  EXPECT_EQ(b.process_next(6'001).error(), BridgeOutcome::deadline_exceeded);
  EXPECT_EQ(b.process_next(0).value(), 0);  // a clock behind the submission counts as no wait
}

TEST(PrivateControlBridge, CloseForgetsEverything) {
  auto b = bridge();
  ASSERT_EQ(b.submit(request(1, 0), 0), BridgeOutcome::accepted);
  b.close();
  EXPECT_EQ(b.pending(), 0u);
  EXPECT_EQ(b.process_next(0).error(), BridgeOutcome::closed);
  EXPECT_EQ(b.submit(request(2, 0), 0), BridgeOutcome::closed);
}

TEST(ControlReasonCodes, MapEveryRefusal) {
  EXPECT_EQ(control_reason_code(BridgeOutcome::session_mismatch), "runtime_control_session_mismatch");
  EXPECT_EQ(control_reason_code(BridgeOutcome::closed), "runtime_control_unavailable");
  EXPECT_EQ(control_reason_code(BridgeOutcome::queue_empty), "runtime_control_request_invalid");
  EXPECT_EQ(control_reason_code(BridgeOutcome::deadline_exceeded),
            "runtime_control_deadline_exceeded");
  EXPECT_EQ(control_reason_code(worker_control::FrameError::sequence_missing),
            "runtime_control_request_invalid");
  EXPECT_TRUE(control_reason_code(BridgeOutcome::accepted).empty());
}

}  // namespace
}  // namespace kelto::private_control_bridge
