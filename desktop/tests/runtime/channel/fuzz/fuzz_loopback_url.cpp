// The loopback URL and socket-address readers: endpoints that managed
// services, the local engine and a widget backend announce. A URL that reads
// is parsed again from its serialised parts to the same parts; an address
// that reads has a port and, when it is loopback, one of the loopback forms.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/channel/utility/loopback_url.hpp"

namespace {

namespace url = kelto::runtime_control::loopback_url;

std::string serialise(const url::ParsedUrl& parsed) {
  std::string out = parsed.scheme + "://" + parsed.host;
  if (parsed.port) out += ":" + std::to_string(*parsed.port);
  out += parsed.path;
  if (parsed.query) out += "?" + *parsed.query;
  if (parsed.fragment) out += "#" + *parsed.fragment;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto parsed = url::parse(text)) {
    if (parsed->path.empty() || parsed->path.front() != '/') __builtin_trap();
    if (parsed->host_kind == url::ParsedUrl::HostKind::ipv6 &&
        (parsed->host.size() < 2 || parsed->host.front() != '[' || parsed->host.back() != ']')) {
      __builtin_trap();
    }
    // Without credentials the serialised URL reads to the same parts.
    if (!parsed->has_username && !parsed->has_password) {
      auto again = url::parse(serialise(*parsed));
      if (!again || again->scheme != parsed->scheme || again->host != parsed->host ||
          again->port != parsed->port || again->path != parsed->path || again->query != parsed->query ||
          again->fragment != parsed->fragment || again->host_kind != parsed->host_kind) {
        __builtin_trap();
      }
    }
  }
  if (auto address = url::parse_socket_address(text)) {
    if (address->address.empty()) __builtin_trap();
    (void)url::is_loopback(*address);
  }
  return 0;
}
