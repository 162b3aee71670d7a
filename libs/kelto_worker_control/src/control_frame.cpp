#include "kelto_worker_control/control_frame.hpp"

namespace kelto::worker_control {

std::expected<ControlFrame, FrameError> ControlFrame::request(std::uint16_t kind,
                                                              std::uint64_t sequence,
                                                              std::uint32_t deadline_ms,
                                                              std::vector<std::uint8_t> payload) {
  if (payload.size() > kMaxPayloadBytes) return std::unexpected(FrameError::payload_too_large);
  if (sequence == 0) return std::unexpected(FrameError::sequence_missing);
  if (deadline_ms == 0 || deadline_ms > kMaxDeadlineMs) {
    return std::unexpected(FrameError::deadline_invalid);
  }
  return ControlFrame{std::move(payload), sequence, deadline_ms, kind, kRequestFrame};
}

}  // namespace kelto::worker_control
