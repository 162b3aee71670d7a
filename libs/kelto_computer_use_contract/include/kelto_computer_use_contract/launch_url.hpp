#pragma once

// Web addresses an agent asks the desktop to open in an app. They are held
// to a narrow form before any launch: plain http(s) addresses on the public
// network, nothing that could steer the launched app into a debugging or
// automation mode, nothing that reaches this machine or its local network.
// Every refusal is "computer_request_invalid", with nothing of the URL in it.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelto_core/result.hpp"
#include "kelto_platform/url.hpp"

namespace kelto::computer_use::launch {

inline constexpr std::size_t kMaxUrls = 4;
inline constexpr std::size_t kMaxUrlBytes = 2048;
inline constexpr std::size_t kMaxUrlsTotalBytes = 4096;

// The shell's own switch that opens its web view to automation.
inline constexpr std::string_view kWebviewAutomationSwitch = "kelto-webview-automation";

// The checks in order: no white space or control character, no backslash,
// a strict percent-decoding pass (an escape below 0x80 decoded, one above
// kept as written, a malformed one refused) whose result holds no control
// character and no debugging switch, then an absolute http or https URL
// without user, password or fragment whose host is a public name or passes
// `validate_external_ip`.
[[nodiscard]] Result<url::WebUrl> parse_app_launch_url(std::string_view text);

// Refuses the unspecified, loopback, link-local, private, multicast and
// broadcast ranges. An IPv6 address that carries an IPv4 address (mapped
// ::ffff:0:0/96, compatible ::/96, NAT64 64:ff9b::/96) is judged by the
// IPv4 rules of the address it carries: it reaches that address.
[[nodiscard]] Status validate_external_ip(const url::Host& address);

// At most four URLs, each 1 to 2048 bytes, 4096 bytes together, each one
// accepted by `parse_app_launch_url`; the first failure refuses the list.
[[nodiscard]] Status validate_app_launch_urls(const std::vector<std::string>& urls);

// What the person confirming a launch sees: scheme, host (punycode, dotted
// decimal or bracketed IPv6), a port other than the default, and the path;
// the query is left out. Nothing for a refused URL.
[[nodiscard]] std::optional<std::string> app_launch_url_presentation(std::string_view text);

}  // namespace kelto::computer_use::launch
