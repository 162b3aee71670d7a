#pragma once

// RuntimeController: the desktop's single owner of the local runtime's
// process tree and of everything that lives exactly as long as one runtime
// session (control services, computer use, the native-messaging broker, the
// ownership lock and the runtime child with its pinned process group).
//
// The controller is a handle: copies share one state. Lifecycle operations
// (start, stop, shutdown, confirm_stopped_for_retry, observe_exit, poll) are
// serialised by one operation lock and block their caller; the capability
// accessors take one slot lock at a time and never wait for a whole stop.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "kelto_core/result.hpp"
#include "kelto_core/shared_environment.hpp"
#include "runtime/controller/runtime_launch.hpp"
#include "runtime/controller/process_tree.hpp"
#include "runtime/controller/services.hpp"

namespace kelto::runtime::controller {

struct RuntimeSessionInfo {
  std::string session_id;
  std::uint32_t pid = 0;
};

struct DispositionRunning {
  friend bool operator==(const DispositionRunning&, const DispositionRunning&) = default;
};
struct DispositionExited {
  int status = 0;
  Status cleanup;
  friend bool operator==(const DispositionExited&, const DispositionExited&) = default;
};
struct DispositionFailed {
  std::string reason;
  std::optional<std::string> detail;
  friend bool operator==(const DispositionFailed&, const DispositionFailed&) = default;
};
using RuntimeExitDisposition = std::variant<DispositionRunning, DispositionExited, DispositionFailed>;

struct RuntimeExitObservation {
  Status cleanup;             // the teardown that followed an observed exit
  std::optional<int> status;  // raw wait status, when an exit was observed
  bool unexpected = false;    // observed while no stop had been requested

  [[nodiscard]] RuntimeExitDisposition into_disposition() &&;
};

inline constexpr Duration kOwnGrace = std::chrono::seconds(5);
inline constexpr Duration kCallerGrace = std::chrono::seconds(20);

class RuntimeController {
 public:
  // A controller with every slot empty. `environment` is the desktop's own
  // environment (read for lookups and inherited by the runtime); `services`
  // creates each session's services.
  [[nodiscard]] static RuntimeController with_viewer_sessions(
      ViewerSessions viewer_sessions, std::shared_ptr<SharedEnvironment> environment,
      RuntimeSessionServices services);

  RuntimeController(const RuntimeController& other);
  RuntimeController(RuntimeController&& other) noexcept;
  RuntimeController& operator=(const RuntimeController& other);
  RuntimeController& operator=(RuntimeController&& other) noexcept;
  // The last handle's release stops a running runtime with a 5-second grace.
  ~RuntimeController();

  [[nodiscard]] Status set_app_handle(AppHandle handle);

  [[nodiscard]] Result<RuntimeSessionInfo> start(RuntimeLaunchSpec spec);
  // True when the tree had to be killed.
  [[nodiscard]] Result<bool> stop(Duration grace);
  // As stop, after which every start is refused ("runtime_start_cancelled").
  [[nodiscard]] Result<bool> shutdown(Duration grace);
  [[nodiscard]] Status confirm_stopped_for_retry(Duration grace);
  [[nodiscard]] Result<RuntimeExitObservation> observe_exit();
  // observe_exit reduced to the status; only a poisoned controller is
  // reported as a cleanup failure.
  [[nodiscard]] Result<std::optional<int>> poll();

  [[nodiscard]] Result<std::optional<std::string>> session_id();
  [[nodiscard]] std::optional<RuntimeLaunchSpec> last_launch_spec();
  // Whether a stop could not confirm that the runtime's processes are gone.
  [[nodiscard]] bool cleanup_unconfirmed() const;

  void stop_private_inference_hosting();
  [[nodiscard]] bool private_inference_background_hosting();

  // The running session's credential broker; "credential_owner_unavailable"
  // when no session runs or the controller's lock is poisoned.
  [[nodiscard]] Result<std::shared_ptr<CredentialBroker>> credential_broker();

  // Signs through the running session's control bridge, outside the
  // controller's lock: "runtime_controller_poisoned" for a poisoned lock,
  // "person_proof_unavailable" when no session runs, else the bridge's
  // answer as it is.
  [[nodiscard]] Result<std::string> person_sign_with_approval_body(person_proof::PersonProofRequest request,
                                                                   std::optional<std::string> approval_body);

  // The connector-widget lifecycle, installed once before any runtime starts.
  [[nodiscard]] Status install_widget_lifecycle(std::shared_ptr<NativeWidgetLifecycle> lifecycle);
  [[nodiscard]] Result<std::shared_ptr<NativeWidgetLifecycle>> widget_driver();

  [[nodiscard]] const std::shared_ptr<SharedEnvironment>& environment() const;

  struct State;

 private:
  explicit RuntimeController(std::shared_ptr<State> state);
  void release() noexcept;
  std::shared_ptr<State> state_;
};

}  // namespace kelto::runtime::controller
