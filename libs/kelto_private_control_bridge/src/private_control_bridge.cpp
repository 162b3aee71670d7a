#include "kelto_private_control_bridge/private_control_bridge.hpp"

#include <algorithm>
#include <limits>

#include "kelto_core/secret.hpp"

namespace kelto::private_control_bridge {

using worker_control::ControlFrame;
using worker_control::FrameError;

std::string_view control_reason_code(BridgeOutcome outcome) noexcept {
  switch (outcome) {
    case BridgeOutcome::session_mismatch: return "runtime_control_session_mismatch";
    case BridgeOutcome::sequence_invalid: return "runtime_control_sequence_invalid";
    case BridgeOutcome::backpressure: return "runtime_control_backpressure";
    case BridgeOutcome::closed: return "runtime_control_unavailable";
    case BridgeOutcome::cancelled: return "runtime_control_request_cancelled";
    case BridgeOutcome::deadline_exceeded: return "runtime_control_deadline_exceeded";
    case BridgeOutcome::frame_refused:
    case BridgeOutcome::cancel_target_unknown:
    case BridgeOutcome::queue_empty:
    case BridgeOutcome::payload_unexpected:
    case BridgeOutcome::kind_mismatch:
    case BridgeOutcome::cancel_invalid: return "runtime_control_request_invalid";
    case BridgeOutcome::receipt_invalid:
    case BridgeOutcome::accepted: return {};
  }
  return {};
}

std::string_view control_reason_code(FrameError) noexcept {
  return "runtime_control_request_invalid";
}

std::expected<SessionReceipt, BridgeOutcome> SessionReceipt::try_new(std::string_view session_id,
                                                                     const Binding& binding) {
  if (session_id.empty() || session_id.size() > 256) {
    return std::unexpected(BridgeOutcome::receipt_invalid);
  }
  bool printable = std::all_of(session_id.begin(), session_id.end(), [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return byte >= 0x20 && byte < 0x7F;
  });
  bool bound = std::any_of(binding.begin(), binding.end(), [](std::uint8_t b) { return b != 0; });
  if (!printable || !bound) return std::unexpected(BridgeOutcome::receipt_invalid);
  return SessionReceipt(std::string(session_id), binding);
}

SessionReceipt::~SessionReceipt() { secure_wipe(binding_.data(), binding_.size()); }

ControlEnvelope::~ControlEnvelope() { secure_wipe(binding.data(), binding.size()); }

namespace {

bool is_request_kind(const ControlFrame& frame, std::uint8_t request_class) {
  return request_class < kMaxRequestClass && frame.kind == request_class + 1;
}

// The binding is a per-session secret: compared without an early exit.
bool same_session(const ControlEnvelope& envelope, const SessionReceipt& receipt) {
  std::string_view a(reinterpret_cast<const char*>(envelope.binding.data()), envelope.binding.size());
  std::string_view b(reinterpret_cast<const char*>(receipt.binding().data()),
                     receipt.binding().size());
  bool binding_equal = constant_time_equal(a, b);
  return envelope.session_id == receipt.session_id() && binding_equal;
}

}  // namespace

std::expected<ControlEnvelope, BridgeOutcome> ControlEnvelope::request(
    const SessionReceipt& receipt, ControlFrame frame, std::uint8_t request_class) {
  if (frame.frame_type != worker_control::kRequestFrame || !frame.payload.empty() ||
      !is_request_kind(frame, request_class)) {
    return std::unexpected(BridgeOutcome::kind_mismatch);
  }
  ControlEnvelope envelope;
  envelope.session_id = receipt.session_id();
  envelope.binding = receipt.binding();
  envelope.frame = std::move(frame);
  envelope.request_class = request_class;
  return envelope;
}

std::expected<PrivateControlBridge, BridgeOutcome> PrivateControlBridge::try_new(
    SessionReceipt receipt, std::size_t capacity) {
  if (capacity == 0 || capacity > kMaxCapacity) {
    return std::unexpected(BridgeOutcome::backpressure);
  }
  return PrivateControlBridge(std::move(receipt), capacity);
}

BridgeOutcome PrivateControlBridge::submit(ControlEnvelope envelope, std::uint64_t now_ms) {
  if (closed_) return BridgeOutcome::closed;
  if (!same_session(envelope, receipt_)) return BridgeOutcome::session_mismatch;
  const ControlFrame& frame = envelope.frame;
  if (frame.sequence != next_sequence_ ||
      next_sequence_ == std::numeric_limits<std::uint64_t>::max()) {
    return BridgeOutcome::sequence_invalid;
  }
  // The number is spent whatever the later checks decide, so a refused
  // request cannot be replayed under the same sequence.
  next_sequence_ = frame.sequence + 1;

  if (frame.frame_type == worker_control::kRequestFrame) {
    if (!frame.payload.empty()) return BridgeOutcome::payload_unexpected;
    if (!is_request_kind(frame, envelope.request_class)) return BridgeOutcome::kind_mismatch;
    if (queue_.size() >= capacity_) {
      close();
      return BridgeOutcome::backpressure;
    }
    queue_.push_back({frame.sequence, frame.deadline_ms, envelope.request_class, now_ms});
    return BridgeOutcome::accepted;
  }
  if (frame.frame_type == worker_control::kRefusedFrame) return BridgeOutcome::frame_refused;

  if (frame.payload.size() != 8) return BridgeOutcome::cancel_invalid;
  std::uint64_t target = 0;
  for (std::uint8_t byte : frame.payload) target = (target << 8) | byte;
  if (target == 0) return BridgeOutcome::cancel_invalid;
  bool pending = std::any_of(queue_.begin(), queue_.end(),
                             [&](const Pending& p) { return p.sequence == target; });
  if (!pending) return BridgeOutcome::cancel_target_unknown;
  cancelled_.insert(target);
  return BridgeOutcome::accepted;
}

std::expected<std::uint8_t, BridgeOutcome> PrivateControlBridge::process_next(
    std::uint64_t now_ms) {
  if (closed_) return std::unexpected(BridgeOutcome::closed);
  if (queue_.empty()) return std::unexpected(BridgeOutcome::queue_empty);
  Pending next = queue_.front();
  queue_.pop_front();
  if (cancelled_.erase(next.sequence) > 0) return std::unexpected(BridgeOutcome::cancelled);
  std::uint64_t waited = now_ms > next.submitted_ms ? now_ms - next.submitted_ms : 0;
  if (waited > next.deadline_ms) return std::unexpected(BridgeOutcome::deadline_exceeded);
  return next.request_class;
}

void PrivateControlBridge::close() {
  closed_ = true;
  queue_.clear();
  cancelled_.clear();
}

}  // namespace kelto::private_control_bridge
