#pragma once

// What a proxied connection's readers, pinning, upstream connection, pump and
// TLS inspection ask of the connection's owner before every blocking step.
// The owner's road implements it per connection; those parts take it by
// reference and never learn about the owner, the lease or the held
// connections behind it, so each can be tested with a small fake.
//
// Every check answers success when the step may proceed, otherwise the
// `ProxyFailure` that ends the connection.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "kelto_browser_contract/network_policy.hpp"
#include "runtime/terminal/network_policy/registry.hpp"
#include "runtime/terminal/network_proxy/proxy_failure.hpp"

namespace kelto::network_proxy {

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// The policy locks kept while one non-blocking step runs (one write, one
// read, one connect): the lease's effect and, for a connection a person
// allowed, that connection's own effect lock. Releasing it between steps is
// what lets a retirement land between two writes, never inside one.
class EffectHold {
 public:
  EffectHold() = default;
  explicit EffectHold(network_policy::CommandPolicyEffect lease) : lease_(std::move(lease)) {}
  EffectHold(EffectHold&&) noexcept = default;
  EffectHold& operator=(EffectHold&&) noexcept = default;
  EffectHold(const EffectHold&) = delete;
  EffectHold& operator=(const EffectHold&) = delete;
  // Released in reverse order of taking: the connection's lock first.
  ~EffectHold() { connection_.reset(); }

  // Keeps a further hold (its destructor releases it).
  void keep(std::shared_ptr<void> connection) { connection_ = std::move(connection); }

 private:
  std::optional<network_policy::CommandPolicyEffect> lease_;
  std::shared_ptr<void> connection_;
};

// Name resolution for destination pinning: one lookup at a time per
// command, cancelled with the command.
class HostResolver {
 public:
  virtual ~HostResolver() = default;
  // 1 to 64 addresses, or "command_network_resolution_unavailable",
  // "command_network_cancelled", "command_network_source_unavailable".
  [[nodiscard]] virtual ProxyResult<std::vector<network_policy::IpAddress>> resolve(std::string_view host,
                                                                                  Deadline deadline) = 0;
};

class ConnectionChecks : public HostResolver {
 public:
  // Is the connection still the one the command's process opened: the
  // expected helper, the state's retired flag, the command's deadline and
  // the client socket's owner. Used by the request readers.
  [[nodiscard]] virtual ProxyStatus source_check() = 0;

  // The source check plus cancellation, the controls' owner revision, the
  // browser restriction, the inspection authority and the shared rules for
  // the pinned destination and any selected upstream proxy.
  [[nodiscard]] virtual ProxyStatus guard() = 0;

  // The locks to keep for one step.
  [[nodiscard]] virtual ProxyResult<EffectHold> hold() = 0;

  // The upstream route chose a proxy ("http", "https", "socks5" or
  // "socks5h"); answers the guard's verdict with the proxy included.
  [[nodiscard]] virtual ProxyStatus proxy_selected(std::string_view host, std::uint16_t port,
                                                   std::string_view protocol) = 0;

  // A browser task's TLS confirmation, for the host its ClientHello names.
  [[nodiscard]] virtual ProxyStatus browser_tls(std::string_view host, std::uint16_t port) = 0;
};

}  // namespace kelto::network_proxy
