#pragma once

// The shared state of one runtime session: endpoints, tokens, the session
// identifier and receipt, the flags that steer the listeners, every service
// object of the session and the handler of every family. The runtime control
// bridge creates one of these per session with the services its session
// factory made, fills it, registers the families' handlers and only then
// hands a shared reference to each listener thread; tests of the channel
// alone compose theirs from the stand-ins.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "kelto_core/secret.hpp"
#include "kelto_core/sync.hpp"
#include "kelto_platform/power.hpp"
#include "runtime/channel/bridge/browser_task_consent.hpp"
#include "runtime/channel/bridge/session_services.hpp"
#include "runtime/channel/bridge/widget_binding.hpp"
#include "runtime/channel/families/local_tools/command_attestation/launch_services.hpp"
#include "runtime/channel/dispatch/channel_session.hpp"
#include "runtime/channel/dispatch/family_handlers.hpp"
#include "runtime/channel/families/services.hpp"
#include "runtime/channel/families/unavailable_services.hpp"
#include "runtime/channel/families/durable/leases.hpp"
#include "runtime/channel/dispatch/session_gate.hpp"
#include "runtime/channel/families/script_runtime/script_runtime.hpp"
#include "runtime/channel/families/terminal_secrets/terminal_secret_store.hpp"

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

// The admission state (identifier, tokens, stop flags, the private control
// gate) comes from SessionGate.
struct BridgeInner final : ChannelSession, SessionGate {
  // "http://127.0.0.1:" and the port of the runtime control listener.
  std::string control_endpoint;
  // The same for the secret-store bootstrap listener (lane 1).
  std::string vault_bootstrap_endpoint;
  SecretString worker_http_authority_key;
  // Handed to the backend and gateway-edge services in their secret
  // hand-offs.
  SecretString backend_gateway_authority;
  // The session identifier and the 32 random bytes drawn for the session.
  std::shared_ptr<const private_control_bridge::SessionReceipt> session_receipt;
  // Packaged release build or development build.
  bool packaged = false;

  // The process-wide keep-awake owner unless a test gives its own.
  power::KeepAwakeOwner* keep_awake = &power::process_owner();

  // The private-inference broker, started by the first request for it.
  Guarded<std::unique_ptr<CryptoBrokerHandle>> private_inference_broker;

  // The script runtime admitted for the configured launch, or why none is.
  Guarded<ScriptRuntimeSlot> script_runtime{ScriptRuntimeSlot::unavailable()};

  Guarded<TerminalSecretStore> terminal_secrets;

  // Serialises the keychain calls of the secret-store bootstrap family.
  Guarded<std::monostate> bootstrap_broker_lock;

  // The services of the families the channel serves itself.
  FamilyServices services;

  // The services the session created and stops (credential broker, speech,
  // terminals, code intelligence, Chrome and browser processes, the gateway
  // listener, the browser task policy, the script runtime admission).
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

  // The durable family's approval, cancellation and scheduler claims, empty
  // with the session and gone with it.
  DurableLeaseTables durable_leases;
  // The runtime's data root of the session's launch (the one the run store
  // is bound to); the runtime's databases are opened only inside it.
  SessionDataRoot runtime_data_root;

  // The session's person signer ("person:desktop") and its audience.
  std::shared_ptr<const person_proof::PersonSigner> person_signer;
  std::string person_audience;

  // The desktop's own environment value (launch settings fall back to it).
  std::shared_ptr<SharedEnvironment> desktop_environment;
  runtime::controller::ViewerSessions viewer_sessions;
  runtime::controller::AppHandle app_handle;

  // The handler of every family, registered once by whoever created the
  // session, before any listener serves it.
  [[nodiscard]] const FamilyHandlers& handlers() const;
  void register_handlers(FamilyHandlers handlers);

  BridgeInner(SessionServices session_services, FamilyServices family_services);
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

 private:
  std::optional<FamilyHandlers> handlers_;
};

}  // namespace kelto::runtime_control
