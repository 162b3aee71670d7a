#pragma once

// The system's proxy settings for one destination: what the desktop's proxy
// library makes of the desktop settings, the proxy environment and a proxy
// auto-configuration script, as an ordered list of proxies. Each entry is
// "direct://" or "<scheme>://[user[:password]@]host[:port]" as the library
// writes it; which entries are usable is the caller's rule, not the
// source's.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kelto_core/result.hpp"

namespace kelto::platform {

class SystemProxySource {
 public:
  virtual ~SystemProxySource() = default;
  // Fails with "system_proxy_source_unavailable" when the settings cannot be
  // evaluated at all.
  [[nodiscard]] virtual Result<std::vector<std::string>> proxies_for(std::string_view url) = 0;
};

// The desktop's settings, evaluated by libproxy (its configuration modules
// and its script runner).
[[nodiscard]] std::unique_ptr<SystemProxySource> desktop_proxy_source();

// Scripted answers for tests, read at each question from the file
// "system-proxy-answers.json" in `home`:
//   {"proxies": ["http://...", ...], "delay_ms": 0, "unavailable": false}
// A missing or unreadable file makes every question fail.
[[nodiscard]] std::unique_ptr<SystemProxySource> fixture_proxy_source(std::filesystem::path home);

}  // namespace kelto::platform
