// The gateway listener's request framer over what a local client sends on a
// relayed connection, cut into pieces the way reads may deliver it: the
// first byte sets the piece size. No byte is lost, doubled or reordered:
// what was forwarded and what is still buffered are the input, in order.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/lifetime/gateway_listener/request_framing.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using kelto::gateway_listener::transport::RequestFramer;
  if (size == 0) return 0;
  const std::size_t piece = static_cast<std::size_t>(data[0]) + 1;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  (void)kelto::gateway_listener::transport::classify_head(input);

  RequestFramer framer;
  std::string forwarded;
  std::size_t appended = 0;
  auto verdict = RequestFramer::Verdict::need_more;
  while (appended < input.size() && verdict == RequestFramer::Verdict::need_more) {
    const auto next = input.substr(appended, piece);
    framer.append(next);
    appended += next.size();
    verdict = framer.next(forwarded);
  }
  if (verdict == RequestFramer::Verdict::failed) return 0;
  const std::string rest = framer.take_buffer();
  if (forwarded + rest != input.substr(0, appended)) __builtin_trap();
  if (verdict == RequestFramer::Verdict::websocket &&
      kelto::gateway_listener::transport::classify_head(rest) !=
          kelto::gateway_listener::transport::HeadKind::websocket) {
    __builtin_trap();
  }
  return 0;
}
