#include "runtime/terminal/network_policy/browser_restriction.hpp"

#include "kelto_browser_contract/task_network.hpp"
#include "runtime/terminal/network_controls/network_controls.hpp"

namespace kelto::network_policy {

network_proxy::ProxyResult<std::shared_ptr<BrowserRestriction>> BrowserRestriction::make(
    const std::vector<std::string>& origins) {
  auto approved = task_network::TaskOrigins::make(origins);
  if (!approved) return network_proxy::refuse(ProxyFailure::request_invalid);
  ManagedNetworkPolicy policy;
  policy.default_decision = runtime_control::NetworkDecision::deny;
  for (const auto& authority : approved->authorities()) {
    policy.destinations.push_back({.host = authority.host, .port = authority.port,
                                   .decision = runtime_control::NetworkDecision::allow, .private_address = false});
  }
  if (!network_controls::validate(policy)) return network_proxy::refuse(ProxyFailure::request_invalid);
  return std::make_shared<BrowserRestriction>(std::move(policy));
}

ProxyStatus BrowserRestriction::check(std::string_view host, std::uint16_t port, bool tunnel) const {
  if (!tunnel) return network_proxy::refuse(ProxyFailure::destination_denied);
  if (network_controls::decision(policy_, host, port) == runtime_control::NetworkDecision::allow) return {};
  auto asked = asked_.lock("command_network_source_unavailable");
  if (!asked) return network_proxy::refuse(ProxyFailure::source_unavailable);
  if ((*asked)->size() < kMaxAsked) (*asked)->try_emplace({std::string(host), port}, false);
  return network_proxy::refuse(ProxyFailure::destination_ask);
}

std::size_t BrowserRestriction::asked_count() const {
  auto asked = asked_.lock("command_network_source_unavailable");
  return asked ? (*asked)->size() : 0;
}

ProxyStatus validate_browser_origins(const std::vector<std::string>& origins) {
  auto restriction = BrowserRestriction::make(origins);
  if (!restriction) return std::unexpected(restriction.error());
  return {};
}

}  // namespace kelto::network_policy
