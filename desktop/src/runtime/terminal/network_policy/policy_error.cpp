#include "runtime/terminal/network_policy/policy_error.hpp"

#include <array>

#include "runtime/terminal/network_proxy/continuation.hpp"

namespace kelto::network_policy {

std::string_view policy_error_code(CommandPolicyError error) noexcept {
  static constexpr std::array<std::string_view, 5> kCodes = {
      "terminal_policy_request_invalid", "terminal_policy_retirement_unconfirmed",
      "terminal_policy_transition_busy", "terminal_policy_revision_changed", "terminal_policy_capacity_reached"};
  const auto index = static_cast<std::size_t>(error);
  return index < kCodes.size() ? kCodes[index] : kCodes[1];
}

PolicyResult<PolicyScope> scope(const CommandNetworkOwner& owner) {
  for (const std::string* id : {&owner.tenant_id, &owner.workspace_id, &owner.profile_id, &owner.account_id}) {
    if (!network_proxy::continuation::identity(*id)) return refuse(CommandPolicyError::request_invalid);
  }
  return PolicyScope{owner.tenant_id, owner.workspace_id, owner.profile_id, owner.account_id};
}

bool ticket_text(std::string_view text) noexcept { return network_proxy::continuation::revision_text(text); }

PolicyResult<std::string> fresh_ticket(const EntropySource& entropy) {
  auto token = fresh_token(32, entropy);
  if (!token) return refuse(CommandPolicyError::retirement_unconfirmed);
  return std::move(*token);
}

PolicyResult<std::string> fresh_ticket() { return fresh_ticket(system_entropy()); }

}  // namespace kelto::network_policy
