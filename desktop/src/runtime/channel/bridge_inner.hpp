#pragma once

// The shared state of one runtime session: endpoints, tokens, the session
// identifier and receipt, the flags that steer the listeners, every service
// object of the session and the slots through which the operation families
// reach their services. The runtime control bridge creates one of these per
// session, fills it and hands a shared reference to each listener thread;
// tests of the channel alone fill only what they need.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "kelto_core/secret.hpp"
#include "kelto_core/sync.hpp"
#include "kelto_platform/power.hpp"
#include "runtime/channel/bridge/browser_task_consent.hpp"
#include "runtime/channel/bridge/session_services.hpp"
#include "runtime/channel/bridge/widget_binding.hpp"
#include "runtime/channel/families/local_tools/command_attestation/command_attestation.hpp"
#include "runtime/channel/dispatch/channel_session.hpp"
#include "runtime/channel/dispatch/family_handlers.hpp"
#include "runtime/channel/families/services.hpp"
#include "runtime/channel/families/unavailable_services.hpp"
#include "runtime/channel/dispatch/private_control.hpp"
#include "runtime/channel/families/notifications/notification_services.hpp"
#include "runtime/channel/families/script_runtime/script_runtime.hpp"
#include "runtime/channel/families/terminal_secrets/terminal_secret_store.hpp"
#include "runtime/channel/families/vault_bootstrap/vault_services.hpp"

namespace kelto::private_control_bridge {
class SessionReceipt;
}
namespace kelto::person_proof {
class PersonSigner;
}
namespace kelto {
class SharedEnvironment;
}

namespace kelto::runtime_control {

// The bearer tokens of the session, one per lane name; each is 32 fresh
// random bytes as 64 hex digits.
struct SessionTokens {
  SecretString control;
  SecretString policy;
  SecretString terminal;
  SecretString code;
  SecretString viewer;
  SecretString inference;
  SecretString script;
  SecretString browser;
  SecretString vault_bootstrap_runtime;
  SecretString vault_bootstrap_backend;

  // Draws all ten; fails with "runtime_control_entropy_unavailable".
  [[nodiscard]] static Result<SessionTokens> fresh();
};

// The families served by other subsystems. Every slot starts with an unwired
// stand-in that refuses as unavailable.
struct FamilyServices {
  std::shared_ptr<ManagedServicesPort> managed = std::make_shared<Unavailable<ManagedServicesPort>>();
  // The families served wholly by other subsystems: their handlers as those
  // subsystems provide them (the viewer serves the viewer library too).
  std::shared_ptr<FamilyHandler> viewer = unavailable_family("runtime_control_unavailable");
  std::shared_ptr<FamilyHandler> local_tools = unavailable_family("runtime_control_unavailable");
  std::shared_ptr<FamilyHandler> browser = unavailable_family("browser_policy_unavailable");
  std::shared_ptr<FamilyHandler> durable = unavailable_family("runtime_control_unavailable");
  std::shared_ptr<FamilyHandler> gateway = unavailable_family("runtime_control_unavailable");
  std::shared_ptr<CredentialManagementService> credentials =
      std::make_shared<Unavailable<CredentialManagementService>>();
  std::shared_ptr<RecordingAudioService> recording_audio =
      std::make_shared<Unavailable<RecordingAudioService>>();
  std::shared_ptr<SpeechService> speech = std::make_shared<Unavailable<SpeechService>>();
  std::shared_ptr<CryptoBrokerFactory> crypto_broker =
      std::make_shared<Unavailable<CryptoBrokerFactory>>();
  // Null while the desktop application (and its notification state) is not
  // reachable from this session.
  std::shared_ptr<NotificationService> notifications;
  std::shared_ptr<RelayCrypto> relay_crypto = std::make_shared<Unavailable<RelayCrypto>>();
  std::shared_ptr<VaultBootstrapBroker> vault_bootstrap =
      std::make_shared<Unavailable<VaultBootstrapBroker>>();
  std::shared_ptr<CredentialSessionBroker> credential_sessions =
      std::make_shared<Unavailable<CredentialSessionBroker>>();
  std::shared_ptr<TerminalLaunchServices> terminal_launch =
      std::make_shared<Unavailable<TerminalLaunchServices>>();
};

struct BridgeInner final : ChannelSession {
  // Exactly as the session was started with (not trimmed).
  std::string session_id;
  // "http://127.0.0.1:" and the port of the runtime control listener.
  std::string control_endpoint;
  // The same for the secret-store bootstrap listener (lane 1).
  std::string vault_bootstrap_endpoint;
  SessionTokens tokens;
  SecretString worker_http_authority_key;
  // Handed to the backend and gateway-edge services in their secret
  // hand-offs.
  SecretString backend_gateway_authority;
  // The session identifier and the 32 random bytes drawn for the session.
  std::shared_ptr<const private_control_bridge::SessionReceipt> session_receipt;
  // Packaged release build or development build.
  bool packaged = false;

  // Set once when the session begins to stop; never cleared.
  std::atomic<bool> stopping{false};
  // Set just before `stopping` and cleared once the shutdown export is over;
  // while both are set the bootstrap and browser lanes serve the export.
  std::atomic<bool> auxiliary_lanes_open{false};

  std::chrono::steady_clock::time_point started_at = std::chrono::steady_clock::now();

  // The private control bridge (capacity 16) behind the mutex that
  // serialises admission across the three listeners.
  Guarded<std::unique_ptr<PrivateControl>> private_control{
      std::make_unique<Unavailable<PrivateControl>>()};
  std::atomic<std::uint64_t> sequence{1};

  // The process-wide keep-awake owner unless a test gives its own.
  power::KeepAwakeOwner* keep_awake = &power::process_owner();

  // The private-inference broker, started by the first request for it.
  Guarded<std::unique_ptr<CryptoBrokerHandle>> private_inference_broker;

  // The script runtime admitted for the configured launch, or why none is.
  Guarded<ScriptRuntimeSlot> script_runtime{ScriptRuntimeSlot::unavailable()};

  Guarded<TerminalSecretStore> terminal_secrets;

  // Serialises the keychain calls of the secret-store bootstrap family.
  Guarded<std::monostate> bootstrap_broker_lock;

  FamilyServices services;

  // The services the session created and stops (credential broker, speech,
  // terminals, code intelligence, Chrome and browser processes, the gateway
  // listener, the browser task policy).
  SessionServices session;

  // "KELTO_APP_STATE_DIR"/managed_processes when the desktop names an
  // application state directory.
  std::optional<std::filesystem::path> managed_state_dir;

  // Launch-time slots, filled once per session and emptied by its stop.
  Guarded<std::optional<ConnectorWidgetHandoff>> connector_widget_handoff;
  Guarded<std::shared_ptr<WidgetBackendBinding>> widget_backend_binding;
  Guarded<std::shared_ptr<runtime::controller::ComputerUseHandoffFactory>> computer_use_handoff_factory;
  Guarded<std::shared_ptr<runtime::controller::BrowserSessionCheckpoint>> browser_checkpoint;

  // Poisoned: "browser_policy_unavailable".
  Guarded<BrowserPolicyState> browser_policy;

  // The session's person signer ("person:desktop") and its audience.
  std::shared_ptr<const person_proof::PersonSigner> person_signer;
  std::string person_audience;

  // The desktop's own environment value (launch settings fall back to it).
  std::shared_ptr<SharedEnvironment> desktop_environment;
  runtime::controller::ViewerSessions viewer_sessions;
  runtime::controller::AppHandle app_handle;

  // The handler of every family, registered once per session from the
  // services above (families/registry.cpp) when first asked for.
  [[nodiscard]] const FamilyHandlers& handlers();

  BridgeInner();
  BridgeInner(const BridgeInner&) = delete;
  BridgeInner& operator=(const BridgeInner&) = delete;
  ~BridgeInner() override;

  // The session as its listeners see it.
  std::atomic<bool>& stop_flag() noexcept override { return stopping; }
  const std::atomic<bool>& auxiliary_flag() const noexcept override { return auxiliary_lanes_open; }
  // Ends what timed out in the session's services (recordings, model
  // preparations, keep-awake leases); the runtime lane's listener calls it
  // every turn while the session runs.
  void expire_timed_out() override;
  bool admitted_during_shutdown_export(Lane lane, const WireRequest& request) override;
  std::optional<WireResponse> admit(const WireRequest& request, Lane lane) override;
  WireResponse dispatch(WireRequest request, Lane lane, RequestContext context) override;
  FamilyHandler& handler_of(Operation op) override;

  // Milliseconds since the session started, saturating.
  [[nodiscard]] std::uint64_t elapsed_ms() const;

 private:
  std::once_flag handlers_once_;
  std::optional<FamilyHandlers> handlers_;
};

}  // namespace kelto::runtime_control
