#include "runtime/channel/dispatch/session_private_control.hpp"

#include <unistd.h>

#include "kelto_core/secret.hpp"
#include "kelto_private_control_bridge/private_control_bridge.hpp"

namespace kelto::runtime_control {

namespace {

namespace pcb = kelto::private_control_bridge;

// The bridge's numeric codes, as admission maps them.
std::uint8_t code_of(pcb::BridgeOutcome outcome) {
  switch (outcome) {
    case pcb::BridgeOutcome::receipt_invalid: return 0;
    case pcb::BridgeOutcome::session_mismatch: return 1;
    case pcb::BridgeOutcome::sequence_invalid: return 2;
    case pcb::BridgeOutcome::frame_refused: return 3;
    case pcb::BridgeOutcome::backpressure: return 4;
    case pcb::BridgeOutcome::closed: return 6;
    case pcb::BridgeOutcome::cancelled: return 7;
    case pcb::BridgeOutcome::cancel_target_unknown: return 8;
    case pcb::BridgeOutcome::queue_empty: return 9;
    case pcb::BridgeOutcome::deadline_exceeded: return 10;
    case pcb::BridgeOutcome::payload_unexpected: return 11;
    case pcb::BridgeOutcome::kind_mismatch: return 12;
    case pcb::BridgeOutcome::cancel_invalid: return 13;
    case pcb::BridgeOutcome::accepted: return kPrivateControlQueued;
  }
  return 3;
}

class SessionPrivateControl final : public PrivateControl {
 public:
  SessionPrivateControl(pcb::SessionReceipt receipt, pcb::PrivateControlBridge bridge)
      : receipt_(std::move(receipt)), bridge_(std::move(bridge)) {}

  PrivateControlSubmit submit_request(std::uint16_t frame_kind, std::uint64_t sequence,
                                      std::uint32_t timeout_ms, std::uint8_t operation_class,
                                      std::uint64_t now_ms) override {
    using Stage = PrivateControlSubmit::Stage;
    auto frame = worker_control::ControlFrame::request(frame_kind, sequence, timeout_ms, {});
    if (!frame) return {Stage::frame, 3};
    auto envelope = pcb::ControlEnvelope::request(receipt_, std::move(*frame), operation_class);
    if (!envelope) return {Stage::envelope, code_of(envelope.error())};
    return {Stage::submit, code_of(bridge_.submit(std::move(*envelope), now_ms))};
  }

  PrivateControlNext process_next(std::uint64_t now_ms) override {
    auto next = bridge_.process_next(now_ms);
    if (!next) return {true, code_of(next.error())};
    return {false, *next};
  }

  void close() override { bridge_.close(); }

 private:
  pcb::SessionReceipt receipt_;
  pcb::PrivateControlBridge bridge_;
};

}  // namespace

Result<std::unique_ptr<PrivateControl>> open_session_private_control(std::string_view session_id) {
  pcb::Binding binding{};
  if (getentropy(binding.data(), binding.size()) != 0) {
    return fail("runtime_control_entropy_unavailable");
  }
  auto receipt = pcb::SessionReceipt::try_new(session_id, binding);
  secure_wipe(binding.data(), binding.size());
  if (!receipt) return fail("invalid_session_receipt");
  auto bridge = pcb::PrivateControlBridge::try_new(*receipt, 16);
  if (!bridge) return fail("backpressure_exhausted");
  return wrap_session_private_control(std::move(*receipt), std::move(*bridge));
}

std::unique_ptr<PrivateControl> wrap_session_private_control(pcb::SessionReceipt receipt,
                                                             pcb::PrivateControlBridge bridge) {
  return std::unique_ptr<PrivateControl>(new SessionPrivateControl(std::move(receipt), std::move(bridge)));
}

}  // namespace kelto::runtime_control
