// Request heads and bodies that an agent command sends its loopback proxy:
// the first byte picks the reader.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "runtime/terminal/network_proxy/request.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace proxy = kelto::network_proxy;
  if (size == 0) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      if (auto request = proxy::request::parse(bytes)) {
        (void)request->validate_inspected();
        (void)request->rebuild_credential_head();
      }
      break;
    case 1: (void)proxy::request::parse_origin(bytes, "example.com", 443); break;
    case 2: (void)proxy::request::authority(bytes, 80); break;
    default: {
      proxy::http_body::BodyFramer framer(proxy::BodyFraming::chunked());
      // Split where the data says, so framing bytes land on both sides.
      const std::size_t cut = bytes.empty() ? 0 : static_cast<unsigned char>(bytes[0]) % bytes.size();
      if (framer.accept(bytes.substr(0, cut))) (void)framer.accept(bytes.substr(cut));
      break;
    }
  }
  return 0;
}
