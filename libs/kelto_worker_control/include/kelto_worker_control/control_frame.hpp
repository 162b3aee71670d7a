#pragma once

// The worker control frame: what the private control bridge admits. A
// request frame carries a sequence number, a deadline and a kind; a
// cancellation frame carries the sequence of the request it cancels.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <vector>

namespace kelto::worker_control {

inline constexpr std::size_t kMaxPayloadBytes = 65'536;
inline constexpr std::uint32_t kMaxDeadlineMs = 300'000;

// 1 is a request, 2 is refused by the bridge; every other value is a
// cancellation whose payload is the 8-byte big-endian sequence to cancel.
inline constexpr std::uint8_t kRequestFrame = 1;
inline constexpr std::uint8_t kRefusedFrame = 2;

enum class FrameError : std::uint8_t { payload_too_large, sequence_missing, deadline_invalid };

struct ControlFrame {
  std::vector<std::uint8_t> payload;
  std::uint64_t sequence = 0;
  std::uint32_t deadline_ms = 0;
  std::uint16_t kind = 0;
  std::uint8_t frame_type = kRequestFrame;

  // A request frame. Checked in this order: payload at most 65,536 bytes,
  // sequence at least 1, deadline from 1 to 300,000 ms.
  [[nodiscard]] static std::expected<ControlFrame, FrameError> request(
      std::uint16_t kind, std::uint64_t sequence, std::uint32_t deadline_ms,
      std::vector<std::uint8_t> payload);

  friend bool operator==(const ControlFrame&, const ControlFrame&) = default;
};

}  // namespace kelto::worker_control
