#pragma once

// What the managed family reads of its runtime session. The bridge builds one
// per session from its own state and the family's handler passes it with
// every call that needs the session; the supervisor itself holds none, so the
// same supervisor code serves whichever session hands it a context.

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "kelto_core/required.hpp"
#include "kelto_core/secret.hpp"

namespace kelto {
class SharedEnvironment;
}
namespace kelto::person_proof {
class PersonSigner;
}

namespace kelto::runtime_control::managed {

class ConnectorWidgetRecipients;

struct SessionContext {
  // Set once when the session begins to stop; never cleared.
  const std::atomic<bool>* stopping = nullptr;
  std::string session_id;
  // "http://127.0.0.1:" and the port of the runtime control listener: the
  // backend's inference and script lanes, and the preparation workers'
  // control endpoint.
  std::string control_endpoint;
  // The secret-store bootstrap listener handed to the backend; empty: the
  // supervisor's configured one.
  std::string vault_bootstrap_endpoint;
  // The runtime's control lane token: the key of the source backend
  // attestation's digests, which only its holder can recompute.
  SecretString control_token;
  // The lane tokens the backend alone is handed.
  SecretString inference_token;
  SecretString script_token;
  SecretString vault_bootstrap_backend_token;
  // Signs the worker HTTP authority answers; the backend gets it too.
  SecretString worker_http_authority_key;
  // Handed to the backend and the gateway edge; empty: the configured one.
  SecretString backend_gateway_authority;
  // Where the secret store's lease is written; nothing: the configured one.
  std::optional<std::filesystem::path> managed_state_dir;
  // The session's person signer ("person:desktop") and its audience; without
  // a signer the configured public keys are handed on.
  std::shared_ptr<const person_proof::PersonSigner> person_signer;
  std::string person_audience;
  // The desktop's own environment value; null: the configured snapshot.
  std::shared_ptr<SharedEnvironment> desktop_environment;
  // The session's connector-widget hand-off record and widget backend
  // binding.
  Required<ConnectorWidgetRecipients> connector_widgets;

  [[nodiscard]] bool stopped() const noexcept {
    return stopping != nullptr && stopping->load(std::memory_order_acquire);
  }
};

}  // namespace kelto::runtime_control::managed
