#pragma once

// The durable run state machine. The runtime applies the same table, so a
// transition it does not list is refused, a status to itself included.

#include <cstdint>
#include <span>
#include <string_view>

#include "kelto_durable_control_contract/contract_error.hpp"
#include "kelto_durable_control_contract/run_status.hpp"

namespace kelto::durable_control_contract::transitions {

// The statuses that may follow `from`, in the order they are tested; empty
// for the terminal statuses.
[[nodiscard]] std::span<const DurableRunStatus> allowed_targets(DurableRunStatus from) noexcept;

// Decided in this order: differing state versions (nothing else is looked
// at), a target the table does not list for `from`, "completed" without a
// committed publication.
[[nodiscard]] ContractCheck validate_transition(DurableRunStatus from, DurableRunStatus to,
                                                std::uint64_t expected_state_version,
                                                std::uint64_t actual_state_version,
                                                bool publication_committed) noexcept;

// The settlement of a client command closes a run by its own narrower rules,
// not by the transition table: differing state versions first, then both
// digests must be 64 lower-case hexadecimal characters, then the pair of
// statuses must be one the settlement path allows.
[[nodiscard]] ContractCheck validate_command_action_settlement(
    DurableRunStatus current, DurableRunStatus target, std::uint64_t expected_state_version,
    std::uint64_t actual_state_version, std::string_view accepted_request_digest,
    std::string_view receipt_digest) noexcept;

}  // namespace kelto::durable_control_contract::transitions
