#pragma once

// The destination policy of one owner scope: the current policy, at most one
// pending exact-destination amendment and the revisions whose leases stay
// valid under the current policy. An amendment that only adds or changes one
// exact destination keeps earlier revisions compatible; a full policy change
// replaces the whole state.

#include <cstdint>
#include <optional>
#include <set>
#include <string_view>

#include "runtime/channel/families/local_tools/network_records.hpp"
#include "runtime/terminal/network_policy/policy_error.hpp"

namespace kelto::network_policy {

using runtime_control::CommandNetworkSource;
using runtime_control::ManagedNetworkPolicy;
using runtime_control::NetworkDecision;
using runtime_control::PolicyFreezeTicket;

// A prepared amendment of one exact destination (the source's host and port).
struct PendingAmendment {
  PolicyFreezeTicket ticket;
  CommandNetworkSource source;
  ManagedNetworkPolicy after;
};

// A scope holds at most this many compatible revisions; one more amendment
// is refused before the set would grow past it.
inline constexpr std::size_t kMaxCompatibleRevisions = 128;

struct DestinationState {
  std::optional<ManagedNetworkPolicy> policy;
  std::optional<PendingAmendment> pending;
  bool pending_confirmed = false;
  std::set<std::uint64_t> compatible;

  [[nodiscard]] static DestinationState make(std::uint64_t revision, std::optional<ManagedNetworkPolicy> policy);

  // Equal revisions always are; two different ones only when both are in the
  // set.
  [[nodiscard]] static bool compatible_revisions(const std::set<std::uint64_t>& set, std::uint64_t a,
                                                 std::uint64_t b);

  // The first admission with a policy sets it; later ones must carry an equal
  // policy (RevisionChanged); none is admitted while an amendment is pending
  // (TransitionBusy).
  [[nodiscard]] PolicyStatus accept_admission(const ManagedNetworkPolicy& admission_policy);
};

// Sets the decision of one exact destination in the policy and in each
// conjunct, appending a rule where none names it. A destination the policy
// (or a conjunct) already denies is RequestInvalid; the copy is then left
// half-amended for the caller to discard.
[[nodiscard]] PolicyStatus amend_exact_destination(ManagedNetworkPolicy& policy, std::string_view host,
                                                   std::uint16_t port, NetworkDecision decision);

}  // namespace kelto::network_policy
