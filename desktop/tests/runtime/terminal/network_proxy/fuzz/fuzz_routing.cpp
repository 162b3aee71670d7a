// A command's routing as the runtime sends it, and its no-proxy list
// against a host and port taken from the input.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kelto_core/record.hpp"
#include "runtime/terminal/network_proxy/routing.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace proxy = kelto::network_proxy;
  if (size < 3) return 0;
  const std::uint16_t port = static_cast<std::uint16_t>(data[1] << 8 | data[2]);
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 3, size - 3);
  if (data[0] % 2 == 0) {
    auto split = bytes.find('\n');
    if (split == std::string_view::npos) return 0;
    (void)proxy::upstream_route::bypass(bytes.substr(split + 1), bytes.substr(0, split), port);
  } else if (auto routing = kelto::json::read_text<proxy::Routing>(bytes)) {
    if (routing->checked()) {
      // Never the system's settings here: a usable routing chooses without them.
      const std::atomic<bool> cancel{true};
      (void)routing->select("https://example.com/", cancel,
                            [](std::string_view, const std::atomic<bool>&) -> kelto::system_proxy::Resolution {
                              return std::optional<std::string>();
                            });
    }
  }
  return 0;
}
