#pragma once

// The private control bridge: before a regular control request is
// dispatched, it is wrapped in a worker control frame and an envelope bound
// to the session and admitted here, in strict sequence order, through a
// bounded queue that honours cancellations and deadlines.
//
// The bridge has no lock of its own: its owner keeps it behind a mutex and
// calls submit and process_next while holding it, so the sequence order it
// enforces is the order in which requests take that lock.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <set>
#include <string>
#include <string_view>

#include "kelto_worker_control/control_frame.hpp"

namespace kelto::private_control_bridge {

enum class BridgeOutcome : std::uint8_t {
  receipt_invalid,
  session_mismatch,
  sequence_invalid,
  frame_refused,
  backpressure,
  closed,
  cancelled,
  cancel_target_unknown,
  queue_empty,
  deadline_exceeded,
  payload_unexpected,
  kind_mismatch,
  cancel_invalid,
  accepted,
};

// The reason code the control channel answers for an outcome; empty for
// `accepted` (dispatch goes on) and `receipt_invalid` (never reaches the
// runtime: the runtime control bridge handles it).
[[nodiscard]] std::string_view control_reason_code(BridgeOutcome outcome) noexcept;
// The control channel's code for a frame that `ControlFrame::request` refused.
[[nodiscard]] std::string_view control_reason_code(worker_control::FrameError error) noexcept;

using Binding = std::array<std::uint8_t, 32>;

// The session identifier (1 to 256 printable ASCII bytes) and the 32-byte
// binding drawn for the session. The binding never leaves the process and is
// wiped when the receipt goes.
class SessionReceipt {
 public:
  [[nodiscard]] static std::expected<SessionReceipt, BridgeOutcome> try_new(
      std::string_view session_id, const Binding& binding);

  SessionReceipt(const SessionReceipt&) = default;
  SessionReceipt(SessionReceipt&&) noexcept = default;
  SessionReceipt& operator=(const SessionReceipt&) = default;
  SessionReceipt& operator=(SessionReceipt&&) noexcept = default;
  ~SessionReceipt();

  [[nodiscard]] const std::string& session_id() const noexcept { return session_id_; }
  [[nodiscard]] const Binding& binding() const noexcept { return binding_; }

 private:
  SessionReceipt(std::string session_id, const Binding& binding)
      : session_id_(std::move(session_id)), binding_(binding) {}
  std::string session_id_;
  Binding binding_{};
};

inline constexpr std::uint8_t kMaxRequestClass = 15;  // class 15 has no request kind

// A frame on its way into the bridge: the receipt's session identifier and
// binding, the frame and the class of the request (0 to 15).
struct ControlEnvelope {
  std::string session_id;
  Binding binding{};
  worker_control::ControlFrame frame;
  std::uint8_t request_class = 0;

  // Refuses with `kind_mismatch` unless the frame is a request frame whose
  // kind is the class plus 1 and whose payload is empty.
  [[nodiscard]] static std::expected<ControlEnvelope, BridgeOutcome> request(
      const SessionReceipt& receipt, worker_control::ControlFrame frame,
      std::uint8_t request_class);

  ControlEnvelope() = default;
  ControlEnvelope(const ControlEnvelope&) = default;
  ControlEnvelope(ControlEnvelope&&) noexcept = default;
  ControlEnvelope& operator=(const ControlEnvelope&) = default;
  ControlEnvelope& operator=(ControlEnvelope&&) noexcept = default;
  ~ControlEnvelope();
};

inline constexpr std::size_t kMaxCapacity = 64;

class PrivateControlBridge {
 public:
  // Refuses with `backpressure` when the capacity is 0 or above 64.
  [[nodiscard]] static std::expected<PrivateControlBridge, BridgeOutcome> try_new(
      SessionReceipt receipt, std::size_t capacity);

  // Queues a request or records a cancellation; `accepted` or the refusal.
  // Times are milliseconds since the owner's reference instant.
  BridgeOutcome submit(ControlEnvelope envelope, std::uint64_t now_ms);

  // The class of the next admitted request, or `closed`, `queue_empty`,
  // `cancelled` or `deadline_exceeded`.
  [[nodiscard]] std::expected<std::uint8_t, BridgeOutcome> process_next(std::uint64_t now_ms);

  // Closes the bridge for good and forgets its queue and cancellations.
  void close();

  [[nodiscard]] bool is_closed() const noexcept { return closed_; }
  [[nodiscard]] std::uint64_t next_sequence() const noexcept { return next_sequence_; }
  [[nodiscard]] std::size_t pending() const noexcept { return queue_.size(); }

 private:
  struct Pending {
    std::uint64_t sequence;
    std::uint32_t deadline_ms;
    std::uint8_t request_class;
    std::uint64_t submitted_ms;
  };

  PrivateControlBridge(SessionReceipt receipt, std::size_t capacity)
      : receipt_(std::move(receipt)), capacity_(capacity) {}

  SessionReceipt receipt_;
  std::deque<Pending> queue_;
  std::uint64_t next_sequence_ = 1;
  std::size_t capacity_;
  std::set<std::uint64_t> cancelled_;
  bool closed_ = false;
};

}  // namespace kelto::private_control_bridge
