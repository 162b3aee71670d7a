#include "kelto_durable_control_contract/transitions.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

namespace kelto::durable_control_contract {
namespace {

using transitions::validate_command_action_settlement;
using transitions::validate_transition;

// The state machine written out by wire names, independently of the code's
// table, so that a slip in either shows up as a difference.
const std::map<std::string, std::set<std::string>>& expected_table() {
  static const std::map<std::string, std::set<std::string>> table = {
      {"preparing", {"running", "cancel_requested", "failed"}},
      {"created", {"running", "cancel_requested", "failed"}},
      {"running",
       {"awaiting_approval", "awaiting_plan_review", "awaiting_user_input", "awaiting_delegation",
        "awaiting_schedule", "execution_incomplete", "finalizing", "cancel_requested", "failed"}},
      {"awaiting_approval", {"running", "denied", "cancel_requested", "failed"}},
      {"awaiting_plan_review", {"running", "denied", "cancel_requested", "failed"}},
      {"awaiting_user_input", {"running", "cancel_requested", "failed"}},
      {"awaiting_delegation", {"running", "cancel_requested", "failed"}},
      {"awaiting_schedule", {"running", "cancel_requested", "failed"}},
      {"execution_incomplete", {"running", "cancel_requested", "failed"}},
      {"finalizing", {"execution_incomplete", "completed", "cancel_requested", "failed"}},
      {"cancel_requested", {"cancelled", "failed"}},
      {"completed", {}},
      {"failed", {}},
      {"denied", {}},
      {"cancelled", {}},
  };
  return table;
}

TEST(RunStatus, WireNamesRoundTripAndUnknownTextIsRefused) {
  ASSERT_EQ(expected_table().size(), kAllRunStatuses.size());
  for (auto status : kAllRunStatuses) {
    EXPECT_EQ(status_from_wire(wire_name(status)), status);
    EXPECT_TRUE(expected_table().contains(std::string(wire_name(status))));
  }
  for (std::string_view text : {"", "Running", "running ", "cancel-requested", "unknown"}) {
    EXPECT_FALSE(status_from_wire(text).has_value()) << text;
  }
  std::set<std::string> terminal;
  for (auto status : kAllRunStatuses) {
    if (is_terminal(status)) terminal.insert(std::string(wire_name(status)));
  }
  EXPECT_EQ(terminal, (std::set<std::string>{"completed", "failed", "denied", "cancelled"}));
}

TEST(Transitions, EveryPairFollowsTheTable) {
  for (auto from : kAllRunStatuses) {
    for (auto to : kAllRunStatuses) {
      const bool listed =
          expected_table().at(std::string(wire_name(from))).contains(std::string(wire_name(to)));
      // A committed publication so that only the table decides.
      const auto result = validate_transition(from, to, 7, 7, true);
      SCOPED_TRACE(std::string(wire_name(from)) + " -> " + std::string(wire_name(to)));
      if (listed) {
        EXPECT_TRUE(result.has_value());
      } else {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), DurableControlError::illegal(from, to));
        EXPECT_EQ(result.error().reason_code(), "durable_control_illegal_transition");
      }
    }
  }
}

TEST(Transitions, CompletedNeedsACommittedPublication) {
  using S = DurableRunStatus;
  auto refused = validate_transition(S::finalizing, S::completed, 3, 3, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().reason_code(), "durable_control_publication_required");
  EXPECT_TRUE(validate_transition(S::finalizing, S::completed, 3, 3, true));
  // The table is consulted before the publication flag.
  auto illegal = validate_transition(S::running, S::completed, 3, 3, true);
  ASSERT_FALSE(illegal);
  EXPECT_EQ(illegal.error().kind, DurableControlErrorKind::illegal_transition);
  // Other targets do not care about the flag.
  EXPECT_TRUE(validate_transition(S::finalizing, S::failed, 3, 3, false));
}

TEST(Transitions, StaleVersionWinsOverEverythingElse) {
  using S = DurableRunStatus;
  for (auto [from, to] :
       {std::pair{S::running, S::running}, std::pair{S::completed, S::failed},
        std::pair{S::finalizing, S::completed}, std::pair{S::created, S::running}}) {
    auto result = validate_transition(from, to, 4, 5, false);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), DurableControlError::stale(4, 5));
    EXPECT_EQ(result.error().reason_code(), "durable_control_stale_state_version");
  }
}

TEST(Settlement, DigestsMustBeLowerCaseHexOf64) {
  using S = DurableRunStatus;
  const std::string good(64, 'a');
  const auto with = [&](std::size_t at, char c) {
    std::string digest = good;
    digest[at] = c;
    return digest;
  };
  const std::string digits = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  struct Case {
    std::string accepted;
    std::string receipt;
    bool ok;
  };
  const Case cases[] = {
      {good, digits, true},
      {std::string(63, 'a'), good, false},
      {good, std::string(65, 'a'), false},
      {with(0, 'A'), good, false},
      {good, with(63, 'g'), false},
      {"", good, false},
  };
  for (const auto& c : cases) {
    auto result =
        validate_command_action_settlement(S::running, S::completed, 1, 1, c.accepted, c.receipt);
    EXPECT_EQ(result.has_value(), c.ok) << c.accepted << " / " << c.receipt;
    if (!c.ok) {
      EXPECT_EQ(result.error().reason_code(), "durable_control_client_command_receipt_required");
      // A stale version is reported before the digests are looked at.
      auto stale =
          validate_command_action_settlement(S::running, S::completed, 1, 2, c.accepted, c.receipt);
      ASSERT_FALSE(stale);
      EXPECT_EQ(stale.error(), DurableControlError::stale(1, 2));
    }
  }
}

TEST(Settlement, OnlyItsOwnPairsAreAllowed) {
  // current -> allowed targets on the settlement path; every other pair is an
  // illegal transition, whatever the general table says.
  const std::map<std::string, std::set<std::string>> settlement = {
      {"running", {"execution_incomplete", "denied", "completed"}},
      {"awaiting_approval", {"execution_incomplete", "denied"}},
      {"execution_incomplete", {"execution_incomplete", "denied", "completed"}},
      {"cancel_requested", {"cancelled"}},
  };
  const std::string digest(64, '0');
  for (auto current : kAllRunStatuses) {
    for (auto target : kAllRunStatuses) {
      const auto row = settlement.find(std::string(wire_name(current)));
      const bool allowed =
          row != settlement.end() && row->second.contains(std::string(wire_name(target)));
      auto result = validate_command_action_settlement(current, target, 9, 9, digest, digest);
      SCOPED_TRACE(std::string(wire_name(current)) + " -> " + std::string(wire_name(target)));
      EXPECT_EQ(result.has_value(), allowed);
      if (!allowed) {
        EXPECT_EQ(result.error(), DurableControlError::illegal(current, target));
      }
    }
  }
}

TEST(ContractError, EveryKindHasItsReasonCode) {
  const std::pair<DurableControlErrorKind, std::string_view> codes[] = {
      {DurableControlErrorKind::invalid_status, "durable_control_invalid_status"},
      {DurableControlErrorKind::invalid_initial_status, "durable_control_invalid_initial_status"},
      {DurableControlErrorKind::stale_state_version, "durable_control_stale_state_version"},
      {DurableControlErrorKind::illegal_transition, "durable_control_illegal_transition"},
      {DurableControlErrorKind::publication_required, "durable_control_publication_required"},
      {DurableControlErrorKind::client_command_receipt_required,
       "durable_control_client_command_receipt_required"},
      {DurableControlErrorKind::approval_not_pending, "durable_control_approval_not_pending"},
      {DurableControlErrorKind::approval_request_mismatch,
       "durable_control_approval_request_mismatch"},
      {DurableControlErrorKind::invalid_event_kind, "durable_control_invalid_event_kind"},
      {DurableControlErrorKind::state_version_exhausted, "durable_control_state_version_exhausted"},
      {DurableControlErrorKind::event_sequence_exhausted,
       "durable_control_event_sequence_exhausted"},
  };
  for (auto [kind, code] : codes) {
    EXPECT_EQ(DurableControlError::of(kind).reason_code(), code);
  }
}

}  // namespace
}  // namespace kelto::durable_control_contract
