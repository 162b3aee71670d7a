// The managed-lifetime handshake as the desktop and the supervisor read it
// from each other: length-prefixed frames off a socket, and the hello,
// ready and acknowledgement records in their bodies. A record that reads is
// written into a frame that reads back to the same record.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "kelto_core/json.hpp"
#include "kelto_core/unique_fd.hpp"
#include "runtime/lifetime/managed_lifetime_unix.hpp"

namespace {

namespace lifetime = kelto::managed_lifetime_unix;

template <class R>
void round_trip(std::string_view body) {
  auto record = lifetime::decode_record<R>(body);
  if (!record) {
    if (record.error().code() != lifetime::code::kHandshakeInvalid) __builtin_trap();
    return;
  }
  const std::string written = kelto::json::write(*record);
  auto framed = lifetime::encode_frame(written);
  if (!framed) {
    // Only a body past the frame's bound may fail to frame.
    if (written.size() <= lifetime::kMaxFrameBytes) __builtin_trap();
    return;
  }
  auto again = lifetime::decode_record<R>(written);
  if (!again || kelto::json::write(*again) != written) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  round_trip<lifetime::Hello>(input);
  round_trip<lifetime::Ready>(input);
  round_trip<lifetime::Ack>(input);
  (void)lifetime::is_nonce(input);

  // The input as the bytes on the socket, the writer then gone.
  if (size > 3 * lifetime::kMaxFrameBytes) return 0;
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 0;
  kelto::UniqueFd reader(pair[0]);
  kelto::UniqueFd writer(pair[1]);
  if (size > 0 && ::send(writer.get(), data, size, MSG_NOSIGNAL) != static_cast<ssize_t>(size)) return 0;
  ::shutdown(writer.get(), SHUT_WR);
  auto body = lifetime::read_frame(reader.get(), std::chrono::steady_clock::now() + std::chrono::seconds(2),
                                   nullptr);
  if (body) {
    if (body->empty() || body->size() > lifetime::kMaxFrameBytes || body->size() + 4 > size) __builtin_trap();
    round_trip<lifetime::Hello>(*body);
  }
  return 0;
}
