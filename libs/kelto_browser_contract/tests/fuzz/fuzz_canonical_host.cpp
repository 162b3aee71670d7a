// Fuzz target: host and host-pattern texts from policies, requests and
// origins. A canonical text is its own canonical form, a host is also a
// pattern of itself and matches itself.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kelto_browser_contract/network_policy.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelto::network_policy;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto host = canonical_host(input)) {
    if (canonical_host(*host) != host) std::abort();
    if (canonical_pattern(*host) != host) std::abort();
    if (!matches_pattern(*host, *host)) std::abort();
  }
  if (auto pattern = canonical_pattern(input)) {
    if (canonical_pattern(*pattern) != pattern) std::abort();
    (void)matches_pattern(*pattern, input);
  }
  return 0;
}
