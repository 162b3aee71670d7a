#pragma once

// The stand-ins of what the launch paths call on services that are not
// wired: each answers that service's reason code for being unavailable.

#include "kelto_core/unavailable.hpp"
#include "launch/launch_services.hpp"

namespace kelto {

// Without the keychain-held values no launch can be prepared.
template <>
class Unavailable<launch::VaultBootstrap> final : public launch::VaultBootstrap {
 public:
  Status prepare_for_launch(bool) override { return refusal<VaultBootstrap>(); }
};

template <>
class Unavailable<launch::VaultBootstraps> final : public launch::VaultBootstraps {
 public:
  std::shared_ptr<launch::VaultBootstrap> for_launch(std::shared_ptr<SharedEnvironment>,
                                                     std::shared_ptr<platform::NativeDialogs>) override {
    return std::make_shared<Unavailable<launch::VaultBootstrap>>();
  }
};

}  // namespace kelto
