#pragma once

// The services a session holds for the families it serves itself; each is an
// interface in its family's folder, and every slot is required (the
// composition root fills it with the real service or Unavailable<I>).

#include "kelto_core/required.hpp"
#include "runtime/channel/families/local_tools/command_attestation/launch_services.hpp"
#include "runtime/channel/families/managed/managed_port.hpp"
#include "runtime/channel/families/private_inference/crypto_broker.hpp"
#include "runtime/channel/families/recording_audio/service.hpp"
#include "runtime/channel/families/speech/service.hpp"
#include "runtime/channel/families/vault_bootstrap/vault_services.hpp"

namespace kelto::runtime_control {

struct FamilyServices {
  Required<ManagedServicesPort> managed;
  Required<RecordingAudioService> recording_audio;
  Required<CryptoBrokerFactory> crypto_broker;
  Required<VaultBootstrapBroker> vault_bootstrap;
  Required<CredentialSessionBroker> credential_sessions;
  Required<TerminalLaunchServices> terminal_launch;
};

}  // namespace kelto::runtime_control
