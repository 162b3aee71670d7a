#pragma once

// The refusals of the command policy registry and the small value rules its
// operations share: the owner scope, ticket texts and fresh tickets.

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "kelto_core/secret.hpp"
#include "runtime/channel/families/local_tools/network_records.hpp"

namespace kelto::network_policy {

using runtime_control::CommandNetworkOwner;

// Every registry operation that can refuse answers one of these; the control
// channel reports the code verbatim. RetirementUnconfirmed doubles as the
// general refusal: a poisoned or closed registry, an unknown scope, task or
// ticket.
enum class CommandPolicyError : std::uint8_t {
  request_invalid = 0,
  retirement_unconfirmed = 1,
  transition_busy = 2,
  revision_changed = 3,
  capacity_reached = 4,
};

[[nodiscard]] std::string_view policy_error_code(CommandPolicyError error) noexcept;

template <class T>
using PolicyResult = std::expected<T, CommandPolicyError>;
using PolicyStatus = PolicyResult<void>;

[[nodiscard]] inline std::unexpected<CommandPolicyError> refuse(CommandPolicyError error) {
  return std::unexpected<CommandPolicyError>(error);
}

// The owner scope of a command: its four identifiers, tenant first, compared
// and ordered as byte strings. The tenant alone keys the shared policy.
struct PolicyScope {
  std::string tenant_id;
  std::string workspace_id;
  std::string profile_id;
  std::string account_id;

  friend auto operator<=>(const PolicyScope&, const PolicyScope&) = default;
  friend bool operator==(const PolicyScope&, const PolicyScope&) = default;
};

// RequestInvalid at the first identifier that breaks the identifier rule.
[[nodiscard]] PolicyResult<PolicyScope> scope(const CommandNetworkOwner& owner);

// 64 lower-case hexadecimal digits: tickets, transition and grant ids.
[[nodiscard]] bool ticket_text(std::string_view text) noexcept;

// 32 bytes of the system's entropy as 64 lower-case hexadecimal digits;
// RetirementUnconfirmed when the source fails.
[[nodiscard]] PolicyResult<std::string> fresh_ticket();
[[nodiscard]] PolicyResult<std::string> fresh_ticket(const EntropySource& entropy);

}  // namespace kelto::network_policy
