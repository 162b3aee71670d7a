// Whole URLs as page content, settings and agents write them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "kelto_platform/url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto url = kelto::url::parse_web_url(bytes);
  if (url) {
    // A serialised host reads back as the same host.
    auto text = kelto::url::serialize_host(url->host);
    auto again = kelto::url::parse_host(text);
    if (!again || kelto::url::serialize_host(*again) != text) __builtin_trap();
  }
  (void)kelto::url::canonical_origin(bytes);
  return 0;
}
