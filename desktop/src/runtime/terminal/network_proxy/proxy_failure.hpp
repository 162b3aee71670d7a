#pragma once

// The one-byte failure of a proxied connection of an agent command. The
// command never sees an error response: its connection is closed, and the
// failure reaches it only as a finding of its result, which is why every
// value carries a fixed code and a fixed sentence.

#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

namespace kelto::network_proxy {

enum class ProxyFailure : std::uint8_t {
  request_invalid = 0,
  destination_denied = 1,
  shared_protocol_unconfirmed = 2,
  request_denied = 3,
  inspection_unavailable = 4,
  vault_unavailable = 5,
  trust_unavailable = 6,
  proxy_unavailable = 7,
  destination_ask = 8,
  destination_changed = 9,
  resolution_unavailable = 10,
  transport_unavailable = 11,
  cancelled = 12,
  capacity_unavailable = 13,
  source_unavailable = 14,
  // Success, or an end that is not reported.
  none = 15,
};

// The result of a step of the connection road.
template <class T>
using ProxyResult = std::expected<T, ProxyFailure>;
using ProxyStatus = ProxyResult<void>;

[[nodiscard]] inline std::unexpected<ProxyFailure> refuse(ProxyFailure failure) {
  return std::unexpected<ProxyFailure>(failure);
}

// The reason code and the finding sentence of a failure; both empty for
// `none` and for any byte outside the table.
[[nodiscard]] std::string_view failure_code(ProxyFailure failure) noexcept;
[[nodiscard]] std::string_view failure_sentence(ProxyFailure failure) noexcept;

struct TerminalNetworkFinding {
  std::string_view code;
  std::string_view sentence;
  friend bool operator==(const TerminalNetworkFinding&, const TerminalNetworkFinding&) = default;
};

// The network findings of one command: each failure once, in the order in
// which it was first taken from the proxy, however many connections hit it.
class CommandFindings {
 public:
  // Adds what `CommandProxy::take_failures` handed out; `none` and bytes
  // outside the table are never findings.
  void add(ProxyFailure failure);
  void add(const std::vector<ProxyFailure>& failures) {
    for (ProxyFailure failure : failures) add(failure);
  }
  [[nodiscard]] std::vector<TerminalNetworkFinding> findings() const;

 private:
  std::vector<ProxyFailure> seen_;
};

}  // namespace kelto::network_proxy
