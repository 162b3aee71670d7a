#pragma once

// A model preparation after its worker started: the worker's report recorded
// and checked, the preparation observed, promoted or cancelled. The checks of
// a report and of a role are pure; the four operations act on the services
// table and run with the services lock held by their caller.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kelto_core/json.hpp"
#include "kelto_core/result.hpp"
#include "runtime/channel/families/managed/gpu_capacity.hpp"
#include "runtime/channel/families/managed/ports.hpp"

namespace kelto::runtime_control::managed {
struct ManagedState;
}

namespace kelto::runtime_control::managed::model_preparation {

// A report text, and the report written back compact, are at most this long.
inline constexpr std::size_t kReportLimit = 16'384;
// Strings inside a report's request and profile are at most this long.
inline constexpr std::size_t kReportStringLimit = 256;

// The purpose of a request that names none.
[[nodiscard]] std::string default_purpose();

// Whether the preparation's request is valid and fits the row of its service
// kind (purpose, and provider or model where the row pins them), and the
// capacity kind is the row's; "managed_preparation_role_invalid" otherwise
// and for every kind that cannot be prepared.
[[nodiscard]] Status validate_target_role(const ManagedModelPreparation& preparation, std::string_view capacity_kind);

// A present JSON object of exactly `entries` members, each null, a truth
// value, a number or a string of at most 256 bytes. A report's request and
// profile must be such flat objects before they are read as records.
[[nodiscard]] bool bounded_scalar_object(const json::Value* value, std::size_t entries) noexcept;

// The memory figures of a parsed report made for `request`, or the reason it
// is refused.
[[nodiscard]] Result<ValidatedPreparationMemory> validate_preparation_report(const ManagedPreparationRequest& request,
                                                                            const json::Value& report);

// The GPU admission of a promotion against one fresh measurement (at most 5 s
// old at `now`): free memory, capped by the configured limit less what is in
// use, less the other reservations' pending bytes, must cover `needed`.
[[nodiscard]] Status admit_promotion(const gpu_capacity::Measurement& measurement,
                                     std::chrono::steady_clock::time_point now, std::string_view device,
                                     std::optional<std::uint64_t> configured_limit, std::uint64_t needed,
                                     std::uint64_t pending_elsewhere);

[[nodiscard]] Status cancel_preparation(ManagedState& state, ManagedServices& services,
                                        std::string_view preparation_id, std::string_view worker_receipt);
[[nodiscard]] Status promote_preparation(ManagedState& state, ManagedServices& services,
                                         std::string_view preparation_id, std::string_view worker_receipt,
                                         const std::optional<std::string>& expected_incumbent, bool idle_verified);
[[nodiscard]] Status record_preparation_report(ManagedServices& services, ManagedModelPreparation& preparation,
                                               std::string_view report, const json::Value& verified_request);
[[nodiscard]] Result<PreparationDecision> observe_preparation(const ManagedModelPreparation& preparation,
                                                              std::optional<std::string_view> serving_receipt);

}  // namespace kelto::runtime_control::managed::model_preparation
