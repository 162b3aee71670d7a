#pragma once

// The services one runtime session is made of, as the controller sees them.
// Each belongs to another part of the desktop (the control bridge and its
// credential broker and speech manager, computer use, the native-messaging
// broker, the packaged agent tools, the connector widgets); the controller
// reaches them only through these interfaces, and the composition root hands
// it the implementations when it creates the controller.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelto_core/required.hpp"
#include "kelto_core/result.hpp"
#include "kelto_core/secret.hpp"
#include "kelto_core/unique_fd.hpp"
#include "kelto_person_proof/person_proof.hpp"
#include "kelto_platform/process.hpp"
#include "runtime/controller/runtime_launch.hpp"

namespace kelto {
class SharedEnvironment;
// The desktop's one store of viewer file sessions (the shell creates it and
// shares it with the controller).
class ViewerFileSessionStore;
namespace shell {
class Shell;
}  // namespace shell
}  // namespace kelto

namespace kelto::credentials {
class CredentialBroker;
}  // namespace kelto::credentials

namespace kelto::runtime::controller {

// Handles owned by other parts of the desktop, passed through untouched.
class CaptureOwner;
class ComputerUseHandoffFactory;

// The shell's application, as later runtime work reaches windows through it.
// Weak: the shell owns the controller's state, not the other way round.
struct ApplicationHandle {
  std::weak_ptr<shell::Shell> shell;
};

using ViewerSessions = std::shared_ptr<kelto::ViewerFileSessionStore>;
using AppHandle = std::shared_ptr<ApplicationHandle>;

// The connector widgets' hand-off to a session: a loopback endpoint and a
// token.
struct ConnectorWidgetHandoff {
  std::string endpoint;
  SecretString token;
};

// The identity of a session's configured connector-widget backend.
struct ConnectorWidgetBackendIdentity {
  std::string text;
};

// Makes the connector-widget windows follow each runtime session.
class NativeWidgetLifecycle {
 public:
  virtual ~NativeWidgetLifecycle() = default;
  [[nodiscard]] virtual std::string debug_name() const = 0;
  [[nodiscard]] virtual Result<ConnectorWidgetHandoff> prepare_session(
      std::string_view session_id, const ConnectorWidgetBackendIdentity& identity) = 0;
  [[nodiscard]] virtual Status fence() = 0;
};

// The credential side of the session's Chrome extension, as the credential
// broker hands it to the native-messaging broker.
class ChromeCredentialAuthority {
 public:
  virtual ~ChromeCredentialAuthority() = default;
};

// The session's credential store front door.
class CredentialBroker {
 public:
  virtual ~CredentialBroker() = default;
  [[nodiscard]] virtual Status bind_run_store(const std::filesystem::path& data_root) = 0;
  [[nodiscard]] virtual Status attach_capture_coordinator(
      const std::shared_ptr<class ComputerUseManager>& manager) = 0;
  [[nodiscard]] virtual Result<std::shared_ptr<ChromeCredentialAuthority>>
  attach_chrome_authority() = 0;
  // The credential store's own broker behind this front door, for the
  // native credential commands; none where the session has no store.
  [[nodiscard]] virtual std::shared_ptr<credentials::CredentialBroker> store() { return nullptr; }
};

class SpeechManager {
 public:
  virtual ~SpeechManager() = default;
  [[nodiscard]] virtual Status configure_macos_screenshots_with_capture_owner(
      const std::shared_ptr<CaptureOwner>& owner) = 0;
};

// A client of the local backend's browser-session checkpoint.
class BrowserSessionCheckpoint {
 public:
  virtual ~BrowserSessionCheckpoint() = default;
  // Sends the checkpoint to the local backend when the session stops; a
  // client that cannot send answers "browser_session_checkpoint_failed".
  [[nodiscard]] virtual Status flush() = 0;
};

// Variables moved out of the runtime's environment, delivered as one JSON
// object on its standard input.
using SecretHandoff = std::vector<std::pair<std::string, SecretString>>;

// The control services of one runtime session.
class RuntimeControlBridge {
 public:
  virtual ~RuntimeControlBridge() = default;

  [[nodiscard]] virtual std::string_view session_id() const = 0;
  virtual void configure_script_runtime(const RuntimeLaunchSpec& spec) = 0;
  [[nodiscard]] virtual Status configure_connector_widget_backend(const RuntimeLaunchSpec& spec) = 0;
  [[nodiscard]] virtual Result<ConnectorWidgetBackendIdentity>
  connector_widget_backend_identity() = 0;
  [[nodiscard]] virtual Status install_connector_widget_handoff(ConnectorWidgetHandoff handoff) = 0;
  [[nodiscard]] virtual Status install_computer_use_handoff_factory(
      std::shared_ptr<ComputerUseHandoffFactory> factory) = 0;

  [[nodiscard]] virtual std::shared_ptr<CredentialBroker> credential_broker() = 0;
  [[nodiscard]] virtual std::shared_ptr<SpeechManager> speech_manager() = 0;
  // The runtime's data root of this launch, the same the run store is bound
  // to: the only place where the session opens a database the runtime names.
  virtual void bind_runtime_data_root(const std::filesystem::path& data_root) = 0;

  // Endpoints, tokens and session identifiers of the lanes, for the
  // runtime's environment.
  [[nodiscard]] virtual EnvPairs environment() = 0;
  [[nodiscard]] virtual EnvPairs browser_environment() = 0;
  [[nodiscard]] virtual EnvPairs vault_bootstrap_environment() = 0;

  // Moves the sensitive variables out of the command into the hand-off,
  // announces it in the environment and makes the child's stdin a pipe.
  [[nodiscard]] virtual SecretHandoff prepare_launcher_secret_handoff(
      platform::SpawnOptions& command) = 0;
  // Writes the hand-off into the child's stdin pipe (taking the pipe).
  // Fails with "managed_secret_handoff_failed".
  [[nodiscard]] virtual Status deliver_launcher_secret_handoff(UniqueFd stdin_pipe,
                                                               SecretHandoff handoff) = 0;

  // Replaces the browser-session checkpoint client (wiping the old one's
  // token); "runtime_control_poisoned" when its slot is poisoned.
  [[nodiscard]] virtual Status set_browser_session_checkpoint(
      std::shared_ptr<BrowserSessionCheckpoint> checkpoint) = 0;

  [[nodiscard]] virtual bool private_inference_background_hosting() = 0;
  virtual void stop_private_inference_hosting() = 0;

  // A person proof for a request of the web user interface, with the body
  // of an approval resolution when there is one; a session without a
  // person signer cannot sign ("person_proof_unavailable").
  [[nodiscard]] virtual Result<std::string> person_sign_with_approval_body(
      person_proof::PersonProofRequest /*request*/, std::optional<std::string> /*approval_body*/) {
    return fail("person_proof_unavailable");
  }

  // Stops every control service of the session.
  [[nodiscard]] virtual Status stop() = 0;
};

// The session's computer-use manager.
class ComputerUseManager {
 public:
  virtual ~ComputerUseManager() = default;
  virtual void bind_viewer_sources(const ViewerSessions& sessions) = 0;
  [[nodiscard]] virtual Status bind_history_runtime(
      const std::filesystem::path& data_root, const std::shared_ptr<CredentialBroker>& broker) = 0;
  [[nodiscard]] virtual std::shared_ptr<ComputerUseHandoffFactory> handoff_factory() = 0;
  // PNG bytes of an application icon, none when the reference names none.
  [[nodiscard]] virtual Result<std::optional<std::vector<std::uint8_t>>> resolve_app_icon(
      std::string_view icon_ref) = 0;
  [[nodiscard]] virtual Status stop() = 0;
};

struct ComputerUseStart {
  std::shared_ptr<ComputerUseManager> manager;
  UniqueFd child_handoff;  // closed before the runtime is spawned
};

// The native-messaging broker of the browser extension: the controller
// stops it by its fields (shut-down flag, wake-up connection, join, socket
// removal).
class ChromeNativeBroker {
 public:
  virtual ~ChromeNativeBroker() = default;
  [[nodiscard]] virtual std::filesystem::path socket_path() const = 0;
  virtual void request_shutdown() = 0;  // release store of the shared flag
  // Joins the listener thread; false when that thread ended by failing.
  [[nodiscard]] virtual bool join_listener() = 0;
  [[nodiscard]] virtual Status attach_credential_bridge(
      const std::shared_ptr<ChromeCredentialAuthority>& authority) = 0;
};

struct ControlBridgeStart {
  std::string session_id;
  bool packaged = false;
  ViewerSessions viewer_sessions;
  AppHandle app_handle;
  bool full_launch = true;
  // The desktop's one environment value (the controller's): read for the
  // session's settings and scrubbed after a full launch.
  std::shared_ptr<SharedEnvironment> environment;
};

struct ChromeNativeBrokerStart {
  bool packaged = false;
  std::filesystem::path app_state_dir;
  std::string backend_url;
  SecretString local_api_token;
  ViewerSessions viewer_sessions;
};

// The services of a runtime session that other parts of the desktop serve. The
// composition root hands the controller one of each: the real service, or
// Unavailable<I> (unavailable_services.hpp) until its subsystem is wired.

// Starts the control bridge of each session.
class ControlBridgeFactory {
 public:
  static constexpr std::string_view kUnavailable = "runtime_control_unavailable";
  virtual ~ControlBridgeFactory() = default;
  [[nodiscard]] virtual Result<std::shared_ptr<RuntimeControlBridge>> start_control_bridge(
      const ControlBridgeStart& request) = 0;
};

// The browser extension's native messaging.
class ChromeNativeMessaging {
 public:
  static constexpr std::string_view kUnavailable = "chrome_native_release_metadata_invalid";
  virtual ~ChromeNativeMessaging() = default;
  // Whether the build mode has a native-messaging identity.
  [[nodiscard]] virtual bool chrome_native_identity(bool packaged) = 0;
  [[nodiscard]] virtual Result<std::shared_ptr<ChromeNativeBroker>> start_chrome_native_broker(
      const ChromeNativeBrokerStart& request) = 0;
};

// The agent tools and the Node runtime of a packaged runtime.
class PackagedAgentTools {
 public:
  virtual ~PackagedAgentTools() = default;
  [[nodiscard]] virtual Status prepare_packaged_agent_tools(const std::filesystem::path& root) = 0;
  [[nodiscard]] virtual Status prepare_packaged_node(const std::filesystem::path& root) = 0;
};

// Screen capture and computer use.
class ComputerUseServices {
 public:
  static constexpr std::string_view kUnavailable = "computer_broker_unavailable";
  virtual ~ComputerUseServices() = default;
  [[nodiscard]] virtual Result<std::shared_ptr<CaptureOwner>> reserve_capture_owner(
      bool packaged, const std::optional<std::filesystem::path>& runtime_root,
      const std::filesystem::path& data_root) = 0;
  [[nodiscard]] virtual Result<ComputerUseStart> start_computer_use(
      std::string_view session_id, bool packaged,
      const std::optional<std::filesystem::path>& runtime_root,
      const std::optional<std::filesystem::path>& data_root) = 0;
  [[nodiscard]] virtual Result<ComputerUseStart> start_computer_use_with_capture_owner(
      std::string_view session_id, const std::filesystem::path& data_root,
      const std::shared_ptr<CaptureOwner>& owner) = 0;
};

// The local backend's browser-session checkpoint client.
class BrowserCheckpointClients {
 public:
  static constexpr std::string_view kUnavailable = "runtime_control_unavailable";
  virtual ~BrowserCheckpointClients() = default;
  [[nodiscard]] virtual Result<std::shared_ptr<BrowserSessionCheckpoint>> browser_session_checkpoint(
      std::string_view backend_url, const SecretString& local_api_token) = 0;
};

// The services one session is made of, every one required.
struct RuntimeSessionServices {
  Required<ControlBridgeFactory> control_bridge;
  Required<ChromeNativeMessaging> chrome_native;
  Required<PackagedAgentTools> agent_tools;
  Required<ComputerUseServices> computer_use;
  Required<BrowserCheckpointClients> browser_checkpoint;
};

}  // namespace kelto::runtime::controller
