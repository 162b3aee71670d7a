#pragma once

// The refusals of the durable control contract. Each kind has one reason
// code, which is all the runtime receives; the statuses and state versions
// that two kinds carry are for the caller's own diagnosis.

#include <cstdint>
#include <expected>
#include <string_view>

#include "kelto_durable_control_contract/run_status.hpp"

namespace kelto::durable_control_contract {

enum class DurableControlErrorKind : std::uint8_t {
  invalid_status,
  invalid_initial_status,
  stale_state_version,  // carries the expected and the actual state version
  illegal_transition,   // carries the from and the to status
  publication_required,
  client_command_receipt_required,
  approval_not_pending,
  approval_request_mismatch,
  invalid_event_kind,
  state_version_exhausted,
  event_sequence_exhausted,
};

struct DurableControlError {
  DurableControlErrorKind kind{};
  std::uint64_t expected_state_version = 0;
  std::uint64_t actual_state_version = 0;
  DurableRunStatus from{};
  DurableRunStatus to{};

  [[nodiscard]] static DurableControlError of(DurableControlErrorKind kind) noexcept {
    return DurableControlError{.kind = kind};
  }
  [[nodiscard]] static DurableControlError stale(std::uint64_t expected,
                                                 std::uint64_t actual) noexcept {
    return DurableControlError{.kind = DurableControlErrorKind::stale_state_version,
                               .expected_state_version = expected,
                               .actual_state_version = actual};
  }
  [[nodiscard]] static DurableControlError illegal(DurableRunStatus from,
                                                   DurableRunStatus to) noexcept {
    return DurableControlError{
        .kind = DurableControlErrorKind::illegal_transition, .from = from, .to = to};
  }

  [[nodiscard]] std::string_view reason_code() const noexcept;

  friend bool operator==(const DurableControlError&, const DurableControlError&) = default;
};

// Success is the absence of a refusal.
using ContractCheck = std::expected<void, DurableControlError>;

}  // namespace kelto::durable_control_contract
