#pragma once

// Whether a request that read may be acted on. Reading checked shapes and
// types; these checks look at values and at how they fit together, as pure
// functions of the envelope: no clock, no stored state, no provider. Each
// stops at its first failure, so the order of the checks decides which one
// reason code a request with several faults gets.

#include <span>
#include <string>

#include "kelto_computer_use_contract/request.hpp"
#include "kelto_core/result.hpp"

namespace kelto::computer_use {

// The eight operations that only look: they must not carry an action
// identifier, and nothing fingerprints them.
[[nodiscard]] bool is_observation(OperationTag tag) noexcept;

// At most four of "shift", "option", "command", "control" (lower case, no
// aliases), none twice: "computer_request_invalid".
[[nodiscard]] Status validate_pointer_modifiers(std::span<const std::string> modifiers);

// A window of an observed state, and a semantic scope that narrows the search
// within bounds: "computer_request_invalid".
[[nodiscard]] Status validate(const WindowSelection& selection);

// The scope first, then the operation's own checks in their order.
[[nodiscard]] Status validate(const ComputerRequest& request);

// The contract version ("computer_contract_version_mismatch"), the request
// and session identifiers ("computer_request_invalid"), the capability
// ("computer_receipt_invalid"), the request, then a verdict it carries.
[[nodiscard]] Status validate(const ComputerEnvelope& envelope);

// A policy verdict fits this request: "computer_policy_verdict_invalid", or
// the failure of the request's expected backend action identifier.
[[nodiscard]] Status validate_for_request(const ComputerPolicyVerdict& verdict, const ComputerRequest& request);

// A deep copy in the form that fingerprints are taken of: a key chord in its
// canonical names, pointer modifiers ranked control, option, shift, command
// (anything else after them, as received); nothing else changed. A chord
// that does not canonicalise gives its reason code.
[[nodiscard]] Result<ComputerRequest> canonicalized(const ComputerRequest& request);

}  // namespace kelto::computer_use
