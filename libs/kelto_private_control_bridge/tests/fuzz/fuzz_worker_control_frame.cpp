// Worker control frames through the private control bridge: the input is a
// script of steps (build a request frame from raw fields, or a frame of any
// type with any payload, submit it in an envelope whose session and binding
// may be wrong, take the next request, close). Whatever the frames hold,
// the queue stays within its capacity, sequences only move forward and the
// classes handed out are request classes.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "kelto_private_control_bridge/private_control_bridge.hpp"
#include "kelto_worker_control/control_frame.hpp"

namespace {

namespace bridge = kelto::private_control_bridge;
namespace worker = kelto::worker_control;

class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  [[nodiscard]] bool empty() const { return at_ >= size_; }
  template <class T>
  T take() {
    T value{};
    std::array<std::uint8_t, sizeof(T)> bytes{};
    for (auto& b : bytes) b = at_ < size_ ? data_[at_++] : 0;
    std::memcpy(&value, bytes.data(), sizeof(T));
    return value;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

constexpr std::size_t kCapacity = 16;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader in(data, size);
  bridge::Binding binding{};
  binding.fill(0x5a);
  auto receipt = bridge::SessionReceipt::try_new("session-1", binding);
  if (!receipt) __builtin_trap();
  auto opened = bridge::PrivateControlBridge::try_new(*receipt, kCapacity);
  if (!opened) __builtin_trap();
  bridge::PrivateControlBridge& control = *opened;
  std::uint64_t now = 0;
  std::uint64_t last_sequence = control.next_sequence();

  for (int steps = 0; !in.empty() && steps < 256; ++steps) {
    const auto step = in.take<std::uint8_t>();
    now += in.take<std::uint8_t>() * 100U;
    switch (step % 4) {
      case 0:
      case 1: {
        worker::ControlFrame frame;
        const auto kind = in.take<std::uint16_t>();
        const auto sequence = in.take<std::uint64_t>() % 64;
        const auto deadline = in.take<std::uint32_t>() % 400'000;
        const auto length = in.take<std::uint8_t>();
        std::vector<std::uint8_t> payload;
        for (std::uint8_t i = 0; i < length % 16; ++i) payload.push_back(in.take<std::uint8_t>());
        if (step % 4 == 0) {
          auto built = worker::ControlFrame::request(kind, sequence, deadline, payload);
          if (!built) {
            if (bridge::control_reason_code(built.error()).empty()) __builtin_trap();
            break;
          }
          if (built->sequence != sequence || built->kind != kind || built->deadline_ms != deadline ||
              sequence == 0 || deadline == 0 || deadline > worker::kMaxDeadlineMs) {
            __builtin_trap();
          }
          frame = std::move(*built);
        } else {
          frame.frame_type = in.take<std::uint8_t>();
          frame.kind = kind;
          frame.sequence = sequence;
          frame.deadline_ms = deadline;
          frame.payload = std::move(payload);
        }
        const auto klass = in.take<std::uint8_t>();
        const auto flags = in.take<std::uint8_t>();
        bridge::ControlEnvelope envelope;
        envelope.session_id = (flags & 1) != 0 ? "session-2" : "session-1";
        envelope.binding = binding;
        if ((flags & 2) != 0) envelope.binding[0] ^= 1;
        envelope.frame = std::move(frame);
        envelope.request_class = static_cast<std::uint8_t>(klass % 20);
        if ((flags & 4) != 0) {
          auto wrapped = bridge::ControlEnvelope::request(*receipt, envelope.frame, envelope.request_class);
          if (!wrapped) break;
          envelope = std::move(*wrapped);
        }
        (void)bridge::control_reason_code(control.submit(std::move(envelope), now));
        break;
      }
      case 2: {
        auto next = control.process_next(now);
        if (next && *next > bridge::kMaxRequestClass) __builtin_trap();
        if (!next) (void)bridge::control_reason_code(next.error());
        break;
      }
      default:
        if ((in.take<std::uint8_t>() & 7) == 0) control.close();
        break;
    }
    if (control.pending() > kCapacity) __builtin_trap();
    if (control.next_sequence() < last_sequence) __builtin_trap();
    last_sequence = control.next_sequence();
  }
  return 0;
}
