#pragma once

// The private-inference family: the session's crypto broker, started by the
// first request for it, answers with its hand-off.

#include <atomic>
#include <memory>

#include "kelto_core/sync.hpp"
#include "runtime/channel/dispatch/family_handler.hpp"
#include "runtime/channel/families/private_inference/crypto_broker.hpp"

namespace kelto::runtime_control {

struct PrivateInferenceContext {
  const std::atomic<bool>* stopping = nullptr;
  // The session's broker once started; the session stops it.
  Guarded<std::unique_ptr<CryptoBrokerHandle>>* broker = nullptr;
  std::shared_ptr<CryptoBrokerFactory> factory;
};

[[nodiscard]] std::shared_ptr<FamilyHandler> private_inference_handler(PrivateInferenceContext context);

}  // namespace kelto::runtime_control
