#pragma once

// RuntimeControlBridge: the desktop's side of one runtime session. Its start
// binds the three control listeners, draws the session's receipt and
// tokens, creates every runtime-facing service object of the session and
// starts the listener threads; its environment operations tell the runtime
// child where and how to reach the channel; its stop tears all of it down
// again. The handle is cheap to copy: every copy shares one state, and the
// last copy to go (with no listener still holding the state) stops the
// session first.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kelto_core/result.hpp"
#include "kelto_core/secret.hpp"
#include "kelto_core/sync.hpp"
#include "kelto_person_proof/person_proof.hpp"
#include "kelto_platform/power.hpp"
#include "runtime/channel/bridge/browser_owner_transport.hpp"
#include "runtime/channel/bridge/session_services.hpp"
#include "runtime/controller/services.hpp"

namespace kelto::private_control_bridge {
enum class BridgeOutcome : std::uint8_t;
}

namespace kelto::runtime_control {

struct BridgeInner;

// One listener thread and whether its loop ended in failure. The stop takes
// and joins it; a thread still running when its last handle goes (the
// session was never stopped) is left to run rather than waited for, since
// only the stop ends it.
struct ListenerThread {
  std::jthread thread;
  std::shared_ptr<std::atomic<bool>> failed;

  ListenerThread(std::jthread t, std::shared_ptr<std::atomic<bool>> f)
      : thread(std::move(t)), failed(std::move(f)) {}
  ListenerThread(ListenerThread&&) noexcept = default;
  ListenerThread& operator=(ListenerThread&&) noexcept = default;
  ~ListenerThread() {
    if (thread.joinable()) thread.detach();
  }
};
using ListenerThreadSlot = Guarded<std::optional<ListenerThread>>;

// What a session is built from besides the controller's request.
struct BridgeDependencies {
  // Creates the session's services and registers its families' handlers.
  Required<SessionFactory> sessions;
  // Where the nonce and the tokens come from.
  EntropySource entropy = system_entropy();
  // The process-wide owner unless a test gives its own.
  power::KeepAwakeOwner* keep_awake = nullptr;
};

class RuntimeControlBridge final : public runtime::controller::RuntimeControlBridge {
 public:
  // Creates the session in its fixed order; a failing step releases
  // everything the earlier steps created and answers its reason code. It
  // blocks for binding, thread creation and the services' set-up only.
  // `request.full_launch` is false for a preparation-only launch; without
  // an environment value the process's own is read.
  [[nodiscard]] static Result<RuntimeControlBridge> start_with_native_callbacks(
      const runtime::controller::ControlBridgeStart& request, const BridgeDependencies& dependencies);

  // Another handle on the same session.
  RuntimeControlBridge(const RuntimeControlBridge& other) = default;
  RuntimeControlBridge(RuntimeControlBridge&& other) noexcept = default;
  RuntimeControlBridge& operator=(const RuntimeControlBridge&) = delete;
  RuntimeControlBridge& operator=(RuntimeControlBridge&&) = delete;
  // The last holder of the session's state stops it first (result dropped).
  ~RuntimeControlBridge() override;

  [[nodiscard]] RuntimeControlBridge clone() const { return *this; }
  [[nodiscard]] const std::shared_ptr<BridgeInner>& inner() const noexcept { return inner_; }
  [[nodiscard]] const std::string& bootstrap_endpoint() const noexcept { return *bootstrap_endpoint_; }
  [[nodiscard]] const std::string& browser_endpoint() const noexcept { return *browser_endpoint_; }

  // Session slots.
  [[nodiscard]] Status install_computer_use_handoff_factory(
      std::shared_ptr<runtime::controller::ComputerUseHandoffFactory> factory) override;
  void stop_private_inference_hosting() override;
  [[nodiscard]] bool private_inference_background_hosting() override;
  [[nodiscard]] Status set_browser_session_checkpoint(
      std::shared_ptr<runtime::controller::BrowserSessionCheckpoint> checkpoint) override;
  [[nodiscard]] std::shared_ptr<runtime::controller::CredentialBroker> credential_broker() override;
  [[nodiscard]] std::shared_ptr<runtime::controller::SpeechManager> speech_manager() override;
  void bind_runtime_data_root(const std::filesystem::path& data_root) override;
  [[nodiscard]] std::string_view session_id() const override;

  // The runtime child's lane variables: control, policy, terminal, code and
  // viewer (fifteen pairs); browser (three); secret-store bootstrap (three).
  [[nodiscard]] runtime::controller::EnvPairs environment() override;
  [[nodiscard]] runtime::controller::EnvPairs browser_environment() override;
  [[nodiscard]] runtime::controller::EnvPairs vault_bootstrap_environment() override;
  // Records the launch with the managed services and admits its script
  // runtime; reports nothing.
  void configure_script_runtime(const runtime::controller::RuntimeLaunchSpec& spec) override;

  // Connector-widget backend binding. The identity text is the backend's
  // address, "127.0.0.1:PORT".
  [[nodiscard]] Status configure_connector_widget_backend(
      const runtime::controller::RuntimeLaunchSpec& spec) override;
  [[nodiscard]] Result<runtime::controller::ConnectorWidgetBackendIdentity>
  connector_widget_backend_identity() override;
  [[nodiscard]] Status install_connector_widget_handoff(
      runtime::controller::ConnectorWidgetHandoff handoff) override;

  // Launcher and terminal secret hand-offs.
  [[nodiscard]] runtime::controller::SecretHandoff prepare_launcher_secret_handoff(
      platform::SpawnOptions& command) override;
  [[nodiscard]] Status deliver_launcher_secret_handoff(
      UniqueFd stdin_pipe, runtime::controller::SecretHandoff handoff) override;
  // The identifier (64 hex digits) under which the password is kept for 60
  // seconds; both arguments are wiped.
  [[nodiscard]] Result<std::string> store_one_time_terminal_secret(std::string request_id,
                                                                   std::string password);

  // A person proof for a backend request; with an approval body (at most
  // 65,536 bytes) that belongs to a browser task waiting for consent, the
  // decision is checked against the task and recorded on it.
  [[nodiscard]] Result<std::string> person_sign_with_approval_body(
      person_proof::PersonProofRequest request, std::optional<std::string> approval_body) override;

  // The owner-bound transports of a connector-widget host.
  [[nodiscard]] browser_owner_transport::OwnedWidgetTransports connector_widget_transport_owned(
      WidgetHostOwner owner, std::shared_ptr<ProfileHostHandle> host, std::uint64_t generation,
      std::shared_ptr<const std::atomic<bool>> session_ended, WidgetTransport transport) const;
  // The transport of the session's agent task views.
  [[nodiscard]] SurfaceTransport task_route_transport() const;

  // Ends the session; every step runs and one reason code is reported.
  // Safe to run twice.
  [[nodiscard]] Status stop() override;

 private:
  RuntimeControlBridge() = default;

  std::shared_ptr<BridgeInner> inner_;
  std::shared_ptr<ListenerThreadSlot> control_thread_;
  std::shared_ptr<const std::string> bootstrap_endpoint_;
  std::shared_ptr<ListenerThreadSlot> bootstrap_thread_;
  std::shared_ptr<const std::string> browser_endpoint_;
  std::shared_ptr<ListenerThreadSlot> browser_thread_;
};

// Admits a backend service start that carries the connector-widget secrets
// (the managed service supervisor calls this): the session's binding must
// exist and accept the command. Gives the module directory; every refusal
// is "connector_widget_backend_unavailable".
[[nodiscard]] Result<std::filesystem::path> validate_widget_backend_recipient(
    BridgeInner& bridge, const std::filesystem::path& executable, const std::vector<std::string>& args,
    const std::map<std::string, std::string>& env, std::string_view backend_url);

// The reason code of a session receipt or private control bridge failure.
[[nodiscard]] std::string_view private_control_error_code(
    private_control_bridge::BridgeOutcome outcome) noexcept;

}  // namespace kelto::runtime_control
