#pragma once

// Which proxy the system would use for one destination URL: direct, one
// proxy URL, or a failure code. The settings are evaluated in a worker
// process (worker.hpp); this header holds the URL rules both sides apply
// and the public entry.

#include <atomic>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelto_platform/url.hpp"

namespace kelto::system_proxy {

namespace code {
// Success, in the worker's reply and the control answer; never a failure.
inline constexpr std::string_view kResolved = "network_proxy_resolved";
inline constexpr std::string_view kConfigInvalid = "network_proxy_config_invalid";
inline constexpr std::string_view kProtocolUnsupported = "network_proxy_protocol_unsupported";
inline constexpr std::string_view kCredentialsForbidden = "network_proxy_credentials_forbidden";
// Everything else: no worker, no reply, time-out, cancellation, a failed
// clean-up, a failure of the settings source.
inline constexpr std::string_view kUnavailable = "network_proxy_resolution_unavailable";
}  // namespace code

// Failures are one of the static code texts above.
template <class T>
using Outcome = std::expected<T, std::string_view>;
// A proxy URL, or nothing for direct.
using Resolution = Outcome<std::optional<std::string>>;

// A destination as the worker is asked about it.
struct Destination {
  url::Url url;      // http or https, with a host, no credentials, no fragment
  std::string text;  // its serialisation
};

// 1 to 8192 bytes without white space or control characters, a URL of the
// schemes http, https, ws or wss with a host, no credentials and no explicit
// port 0; ws and wss become http and https and the fragment goes. Fails
// only with kConfigInvalid.
[[nodiscard]] Outcome<Destination> destination(std::string_view text);

// A proxy URL: 1 to 4096 bytes, no credentials (kCredentialsForbidden, even
// before the scheme), scheme http, https, socks5 or socks5h
// (kProtocolUnsupported), a host, no port 0, a path empty or "/", no query
// or fragment (kConfigInvalid). Answers the URL's serialisation.
[[nodiscard]] Outcome<std::string> proxy_url(std::string_view text);

// The rule for the system's answer: only the first entry of the list
// counts. "direct" is direct; an http or https proxy becomes an "http" URL
// (an unbracketed IPv6 host is bracketed), with a port 1 to 65535; SOCKS
// entries are kProtocolUnsupported; an entry with a user name or password
// kCredentialsForbidden. A proxy auto-configuration entry cannot stand in
// an evaluated list (kConfigInvalid); an empty list is kUnavailable.
[[nodiscard]] Resolution first_entry(const std::vector<std::string>& proxies);

// The public entry: `destination`, then one worker started from the
// running executable. Gives up (kUnavailable) when `cancel` is set or 3
// seconds have passed.
[[nodiscard]] Resolution resolve(std::string_view url, const std::atomic<bool>& cancel);

// The same with the worker started from `worker_executable`.
[[nodiscard]] Resolution resolve_with(const std::filesystem::path& worker_executable, std::string_view url,
                                      const std::atomic<bool>& cancel);

}  // namespace kelto::system_proxy
