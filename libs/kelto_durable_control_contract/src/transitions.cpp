#include "kelto_durable_control_contract/transitions.hpp"

#include <algorithm>
#include <array>

namespace kelto::durable_control_contract::transitions {
namespace {

using S = DurableRunStatus;

constexpr std::array kFromStart = {S::running, S::cancel_requested, S::failed};
constexpr std::array kFromRunning = {
    S::awaiting_approval,   S::awaiting_plan_review, S::awaiting_user_input,
    S::awaiting_delegation, S::awaiting_schedule,    S::execution_incomplete,
    S::finalizing,          S::cancel_requested,     S::failed};
constexpr std::array kFromReview = {S::running, S::denied, S::cancel_requested, S::failed};
constexpr std::array kFromWait = {S::running, S::cancel_requested, S::failed};
constexpr std::array kFromFinalizing = {S::execution_incomplete, S::completed, S::cancel_requested,
                                        S::failed};
constexpr std::array kFromCancelRequested = {S::cancelled, S::failed};

bool is_lower_hex_digest(std::string_view digest) noexcept {
  return digest.size() == 64 && std::all_of(digest.begin(), digest.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

bool one_of(S status, std::initializer_list<S> statuses) noexcept {
  return std::find(statuses.begin(), statuses.end(), status) != statuses.end();
}

}  // namespace

std::span<const DurableRunStatus> allowed_targets(DurableRunStatus from) noexcept {
  switch (from) {
    case S::preparing:
    case S::created:
      return kFromStart;
    case S::running:
      return kFromRunning;
    case S::awaiting_approval:
    case S::awaiting_plan_review:
      return kFromReview;
    case S::awaiting_user_input:
    case S::awaiting_delegation:
    case S::awaiting_schedule:
    case S::execution_incomplete:
      return kFromWait;
    case S::finalizing:
      return kFromFinalizing;
    case S::cancel_requested:
      return kFromCancelRequested;
    case S::completed:
    case S::failed:
    case S::denied:
    case S::cancelled:
      return {};
  }
  return {};
}

ContractCheck validate_transition(DurableRunStatus from, DurableRunStatus to,
                                  std::uint64_t expected_state_version,
                                  std::uint64_t actual_state_version,
                                  bool publication_committed) noexcept {
  if (expected_state_version != actual_state_version) {
    return std::unexpected(
        DurableControlError::stale(expected_state_version, actual_state_version));
  }
  const auto targets = allowed_targets(from);
  if (std::find(targets.begin(), targets.end(), to) == targets.end()) {
    return std::unexpected(DurableControlError::illegal(from, to));
  }
  if (to == S::completed && !publication_committed) {
    return std::unexpected(DurableControlError::of(DurableControlErrorKind::publication_required));
  }
  return {};
}

ContractCheck validate_command_action_settlement(DurableRunStatus current, DurableRunStatus target,
                                                 std::uint64_t expected_state_version,
                                                 std::uint64_t actual_state_version,
                                                 std::string_view accepted_request_digest,
                                                 std::string_view receipt_digest) noexcept {
  if (expected_state_version != actual_state_version) {
    return std::unexpected(
        DurableControlError::stale(expected_state_version, actual_state_version));
  }
  if (!is_lower_hex_digest(accepted_request_digest) || !is_lower_hex_digest(receipt_digest)) {
    return std::unexpected(
        DurableControlError::of(DurableControlErrorKind::client_command_receipt_required));
  }
  bool allowed = false;
  switch (target) {
    case S::execution_incomplete:
    case S::denied:
      allowed = one_of(current, {S::running, S::awaiting_approval, S::execution_incomplete});
      break;
    case S::completed:
      allowed = one_of(current, {S::running, S::execution_incomplete});
      break;
    case S::cancelled:
      allowed = current == S::cancel_requested;
      break;
    default:
      break;
  }
  if (!allowed) return std::unexpected(DurableControlError::illegal(current, target));
  return {};
}

}  // namespace kelto::durable_control_contract::transitions
