#pragma once

// How the durable handlers build their answers: the outcome code and, always,
// the sentence diagnosis_for gives for it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/channel/families/browser/browser_responses.hpp"
#include "runtime/channel/protocol/diagnostics.hpp"
#include "runtime/channel/protocol/wire_response.hpp"

namespace kelto::runtime_control::durable {

// Only a lease table whose lock is poisoned answers "rejected".
inline constexpr std::string_view kPoisoned = "runtime_control_poisoned";

inline std::string diagnosis(std::string_view code) { return std::string(diagnostics::diagnosis_for(code)); }

inline WireResponse lifecycle_answer(bool allowed, std::string_view code) {
  return WireResponse::of(LifecycleResponse{.allowed = allowed, .reason_code = std::string(code), .diagnosis = diagnosis(code)});
}

inline WireResponse scheduler_answer(std::string_view decision, std::string_view code) {
  return WireResponse::of(SchedulerResponse{.allowed = !decision.empty(),
                                            .decision = std::string(decision),
                                            .retry_after_s = std::nullopt,
                                            .reason_code = std::string(code),
                                            .diagnosis = diagnosis(code)});
}

inline WireResponse outcome_answer(bool allowed, std::string_view decision, std::optional<std::uint64_t> state_version,
                                   std::string_view code) {
  return WireResponse::of(SchedulerOutcomeTransactionResponse{.allowed = allowed,
                                                              .decision = std::string(decision),
                                                              .state_version = state_version,
                                                              .reason_code = std::string(code),
                                                              .diagnosis = diagnosis(code)});
}

}  // namespace kelto::runtime_control::durable
