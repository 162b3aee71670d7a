#pragma once

// A model preparation after its worker started: the worker's report recorded
// and checked, the preparation observed, promoted or cancelled.

#include <optional>
#include <string>
#include <string_view>

#include "kelto_core/json.hpp"
#include "kelto_core/result.hpp"
#include "runtime/channel/families/managed/ports.hpp"

namespace kelto::runtime_control::managed::model_preparation {

[[nodiscard]] Status cancel_preparation(ManagedServices& services, std::string_view preparation_id,
                                        std::string_view worker_receipt);
[[nodiscard]] Status promote_preparation(ManagedServices& services, std::string_view preparation_id,
                                         std::string_view worker_receipt,
                                         const std::optional<std::string>& expected_incumbent, bool idle_verified);
[[nodiscard]] Status record_preparation_report(ManagedServices& services, ManagedModelPreparation& preparation,
                                               std::string_view report, const json::Value& verified_request);
[[nodiscard]] Result<PreparationDecision> observe_preparation(const ManagedModelPreparation& preparation,
                                                              std::optional<std::string_view> serving_receipt);

}  // namespace kelto::runtime_control::managed::model_preparation
