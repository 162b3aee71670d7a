#include <gtest/gtest.h>

#include <optional>

#include "kelto_worker_control/control_frame.hpp"

namespace kelto::worker_control {
namespace {

struct RequestCase {
  std::size_t payload_bytes;
  std::uint64_t sequence;
  std::uint32_t deadline_ms;
  std::optional<FrameError> error;
};

TEST(ControlFrame, ChecksPayloadThenSequenceThenDeadline) {
  const RequestCase cases[] = {
      {65'537, 0, 0, FrameError::payload_too_large},
      {65'536, 0, 0, FrameError::sequence_missing},
      {0, 0, 0, FrameError::sequence_missing},
      {0, 1, 0, FrameError::deadline_invalid},
      {0, 1, 300'001, FrameError::deadline_invalid},
      {0, 1, 300'000, std::nullopt},
      {65'536, UINT64_MAX, 1, std::nullopt},
  };
  for (const auto& c : cases) {
    auto frame = ControlFrame::request(7, c.sequence, c.deadline_ms,
                                       std::vector<std::uint8_t>(c.payload_bytes, 0xAB));
    if (c.error) {
      ASSERT_FALSE(frame) << c.payload_bytes << " " << c.sequence << " " << c.deadline_ms;
      EXPECT_EQ(frame.error(), *c.error);
    } else {
      ASSERT_TRUE(frame);
      EXPECT_EQ(frame->frame_type, kRequestFrame);
      EXPECT_EQ(frame->kind, 7);
      EXPECT_EQ(frame->sequence, c.sequence);
      EXPECT_EQ(frame->payload.size(), c.payload_bytes);
    }
  }
}

}  // namespace
}  // namespace kelto::worker_control
