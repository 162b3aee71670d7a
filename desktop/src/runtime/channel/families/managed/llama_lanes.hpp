#pragma once

// The model-server lanes by name, for the managed family and the worker
// authority that checks a worker's claimed service.

#include <optional>
#include <string_view>

#include "kelto_core/result.hpp"

namespace kelto::runtime_control {

// The managed service kind of a model-server lane name ("main" when absent;
// white space around it ignored), or "runtime_control_request_invalid".
[[nodiscard]] Result<std::string_view> llama_service_kind(std::optional<std::string_view> lane);

}  // namespace kelto::runtime_control
