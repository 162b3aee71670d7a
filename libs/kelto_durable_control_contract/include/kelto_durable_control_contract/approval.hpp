#pragma once

#include <cstdint>
#include <string_view>

#include "kelto_durable_control_contract/contract_error.hpp"

namespace kelto::durable_control_contract::approval {

// An approval resolution applies only to the request that is pending: the
// identifiers are compared (both non-empty, byte for byte) before the state
// versions, so a resolution of another request is always a mismatch.
[[nodiscard]] ContractCheck validate_approval_resolution_ref(std::uint64_t expected_state_version,
                                                             std::uint64_t actual_state_version,
                                                             std::string_view pending_request_id,
                                                             std::string_view request_id) noexcept;

}  // namespace kelto::durable_control_contract::approval
