#pragma once

// The origin restriction of an agent's browser task: its proxy, and the task
// network of the task's commands, admit only TLS tunnels to the approved
// origins. Shared between the browser proxy's owner and the task network.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelto_core/sync.hpp"
#include "runtime/channel/families/local_tools/network_records.hpp"
#include "runtime/terminal/network_proxy/proxy_failure.hpp"

namespace kelto::network_policy {

using network_proxy::ProxyFailure;
using network_proxy::ProxyStatus;
using runtime_control::ManagedNetworkPolicy;

class BrowserRestriction {
 public:
  // Refused destinations recorded at most.
  static constexpr std::size_t kMaxAsked = 64;

  // From 1 to 64 approved https origins: a deny-by-default policy with one
  // allow rule per origin's host and port, in the order given.
  // "command_network_request_invalid" when the origins or the policy are
  // refused.
  [[nodiscard]] static network_proxy::ProxyResult<std::shared_ptr<BrowserRestriction>> make(
      const std::vector<std::string>& origins);

  // Browser hosts may only tunnel: anything else is denied. An approved
  // destination passes; any other is "command_network_destination_ask" (it
  // is never held for a person, whatever the code says) and recorded.
  [[nodiscard]] ProxyStatus check(std::string_view host, std::uint16_t port, bool tunnel) const;

  [[nodiscard]] const ManagedNetworkPolicy& policy() const { return policy_; }
  [[nodiscard]] std::size_t asked_count() const;

  explicit BrowserRestriction(ManagedNetworkPolicy policy) : policy_(std::move(policy)) {}

 private:
  ManagedNetworkPolicy policy_;
  mutable Guarded<std::map<std::pair<std::string, std::uint16_t>, bool>> asked_;
};

// Builds a restriction and drops it.
[[nodiscard]] ProxyStatus validate_browser_origins(const std::vector<std::string>& origins);

}  // namespace kelto::network_policy
