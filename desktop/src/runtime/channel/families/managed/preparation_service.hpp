#pragma once

// The supervisor's model-preparation port: the worker sources and launch
// qualification, the preparation's own life, and the worker signing, each
// from its own module.

#include <memory>

#include "runtime/channel/families/managed/ports.hpp"

namespace kelto::runtime_control::managed {

[[nodiscard]] std::shared_ptr<ModelPreparationService> make_model_preparation_service();

}  // namespace kelto::runtime_control::managed
