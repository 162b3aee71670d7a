#pragma once

// What lane admission needs of the session's private control bridge: build a
// request frame and its envelope, submit it, and take the next admitted
// request back. The bridge itself belongs to the managed-lifetime code; this
// port carries its numeric outcomes unchanged so admission can map them.

#include <cstdint>

namespace kelto::runtime_control {

// Where a submission stopped, and the code it stopped with. Stage::submit
// with kQueued means the envelope was queued.
struct PrivateControlSubmit {
  enum class Stage : std::uint8_t { frame, envelope, submit };
  Stage stage = Stage::submit;
  std::uint8_t code = 0;
};

struct PrivateControlNext {
  bool failed = true;
  std::uint8_t code = 0;  // the failure code, or the class taken
};

inline constexpr std::uint8_t kPrivateControlQueued = 14;
inline constexpr std::uint8_t kPrivateControlClosed = 6;

class PrivateControl {
 public:
  // Before the managed-lifetime bridge is wired the bridge is closed, so
  // every regular request is refused as unavailable.
  static constexpr std::uint8_t kUnavailable = kPrivateControlClosed;
  virtual ~PrivateControl() = default;
  // ControlFrame::request (kind, sequence, time-out, empty payload), then
  // ControlEnvelope::request with the session receipt and the class, then
  // PrivateControlBridge::submit at `now_ms`.
  virtual PrivateControlSubmit submit_request(std::uint16_t frame_kind, std::uint64_t sequence,
                                              std::uint32_t timeout_ms, std::uint8_t operation_class,
                                              std::uint64_t now_ms) = 0;
  virtual PrivateControlNext process_next(std::uint64_t now_ms) = 0;
  virtual void close() = 0;
};


}  // namespace kelto::runtime_control
