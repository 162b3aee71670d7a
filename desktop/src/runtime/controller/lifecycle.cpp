#include "runtime/controller/lifecycle.hpp"

#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>

#include "runtime/controller/controller_state.hpp"

namespace kelto::runtime::controller {

namespace {

// One connection to the broker's socket wakes its listener so it sees the
// shut-down flag; whether it connects does not matter.
void wake_listener(const std::filesystem::path& socket_path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const auto& text = socket_path.native();
  if (text.empty() || text.size() >= sizeof address.sun_path) return;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  UniqueFd socket(fd);
  (void)::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

std::optional<Reason> failure_of(const Status& status) {
  if (status) return std::nullopt;
  return status.error();
}

}  // namespace

RuntimeExitDisposition RuntimeExitObservation::into_disposition() && {
  if (status) {
    if (unexpected) return DispositionExited{*status, std::move(cleanup)};
    if (!cleanup) return DispositionFailed{cleanup.error().code(), std::nullopt};
    return DispositionFailed{"runtime_cleanup_unconfirmed", std::nullopt};
  }
  if (unexpected) {
    std::optional<std::string> detail;
    if (!cleanup) detail = cleanup.error().code();
    return DispositionFailed{"runtime_cleanup_unconfirmed", std::move(detail)};
  }
  if (!cleanup) return DispositionFailed{cleanup.error().code(), std::nullopt};
  return DispositionRunning{};
}

RuntimeController::RuntimeController(std::shared_ptr<State> state) : state_(std::move(state)) {}

RuntimeController RuntimeController::with_viewer_sessions(
    ViewerSessions viewer_sessions, std::shared_ptr<SharedEnvironment> environment,
    RuntimeSessionServices services) {
  auto state = std::make_shared<State>(std::move(services));
  state->viewer_sessions = std::move(viewer_sessions);
  state->environment = environment ? std::move(environment) : std::make_shared<SharedEnvironment>();
  return RuntimeController(std::move(state));
}

RuntimeController::RuntimeController(const RuntimeController& other) : state_(other.state_) {
  if (state_) state_->handles.fetch_add(1, std::memory_order_relaxed);
}

RuntimeController::RuntimeController(RuntimeController&& other) noexcept
    : state_(std::move(other.state_)) {}

RuntimeController& RuntimeController::operator=(const RuntimeController& other) {
  if (this != &other) {
    release();
    state_ = other.state_;
    if (state_) state_->handles.fetch_add(1, std::memory_order_relaxed);
  }
  return *this;
}

RuntimeController& RuntimeController::operator=(RuntimeController&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

RuntimeController::~RuntimeController() { release(); }

void RuntimeController::release() noexcept {
  if (!state_) return;
  if (state_->handles.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    try {
      (void)stop(kOwnGrace);
    } catch (...) {
      // A release has no one to report to; the runtime's group dies with
      // this process at the latest.
    }
  }
  state_.reset();
}

const std::shared_ptr<SharedEnvironment>& RuntimeController::environment() const {
  return state_->environment;
}

Status RuntimeController::set_app_handle(AppHandle handle) {
  auto slot = KELTO_TRY(state_->app_handle.lock(kPoisoned));
  *slot = std::move(handle);
  return ok();
}

Result<bool> RuntimeController::State::stop_inner(Duration grace) {
  stop_requested.store(true, std::memory_order_release);

  std::optional<Reason> widget_failure;
  {
    std::shared_ptr<NativeWidgetLifecycle> lifecycle;
    if (auto slot = widget_lifecycle.lock(kPoisoned)) {
      lifecycle = **slot;
    } else {
      widget_failure = slot.error();
    }
    if (lifecycle) widget_failure = failure_of(lifecycle->fence());
    if (widget_failure) mark_unconfirmed();
  }

  std::optional<Reason> broker_failure;
  std::shared_ptr<ChromeNativeBroker> broker;
  {
    auto slot = KELTO_TRY(chrome_native_broker.lock(kPoisoned));
    broker = std::exchange(*slot, nullptr);
  }
  if (broker) {
    broker->request_shutdown();
    auto socket = broker->socket_path();
    wake_listener(socket);
    if (!broker->join_listener()) {
      broker_failure = Reason("chrome_native_broker_join_failed");
    } else {
      std::error_code ec;
      if (!socket.empty() && std::filesystem::symlink_status(socket, ec).type() !=
                                 std::filesystem::file_type::not_found) {
        if (!std::filesystem::remove(socket, ec) || ec) {
          broker_failure = Reason("chrome_native_broker_cleanup_failed");
        }
      }
    }
    broker.reset();
  }

  std::optional<Reason> computer_use_failure;
  {
    std::shared_ptr<ComputerUseManager> manager;
    {
      auto slot = KELTO_TRY(computer_use.lock(kPoisoned));
      manager = std::exchange(*slot, nullptr);
    }
    if (manager) computer_use_failure = failure_of(manager->stop());
  }

  std::optional<Reason> bridge_failure;
  {
    std::shared_ptr<RuntimeControlBridge> session_bridge;
    {
      auto slot = KELTO_TRY(bridge.lock(kPoisoned));
      session_bridge = std::exchange(*slot, nullptr);
    }
    if (session_bridge) bridge_failure = failure_of(session_bridge->stop());
  }

  if (broker_failure || computer_use_failure || bridge_failure) mark_unconfirmed();

  std::optional<RuntimeChild> held;
  {
    auto slot = KELTO_TRY(child.lock(kPoisoned));
    held = std::exchange(*slot, std::nullopt);
  }
  if (!held) {
    for (auto* failure : {&broker_failure, &computer_use_failure, &bridge_failure, &widget_failure}) {
      if (*failure) return fail(**failure);
    }
    return false;
  }

  // The tree is stopped with no slot lock held: capability calls go on.
  auto stopped = stop_child(*held, grace);
  auto put_back = [&]() -> Status {
    auto slot = child.lock(kPoisoned);
    if (!slot) return fail(slot.error());
    **slot = std::move(held);
    return ok();
  };
  if (!stopped) {
    KELTO_TRY_STATUS(put_back());
    return fail(stopped.error());
  }
  {
    auto slot = ownership_lock.lock(kPoisoned);
    if (!slot) {
      KELTO_TRY_STATUS(put_back());
      return fail(slot.error());
    }
    **slot = std::nullopt;
  }
  held.reset();
  for (auto* failure : {&bridge_failure, &computer_use_failure, &broker_failure}) {
    if (*failure) return fail(**failure);
  }
  if (widget_failure) return fail(*widget_failure);
  return *stopped;
}

Result<bool> RuntimeController::stop(Duration grace) {
  auto operation = KELTO_TRY(state_->operation_lock.lock(kPoisoned));
  return state_->stop_inner(grace);
}

Result<bool> RuntimeController::shutdown(Duration grace) {
  state_->shutdown_requested.store(true, std::memory_order_release);
  return stop(grace);
}

Status RuntimeController::confirm_stopped_for_retry(Duration grace) {
  auto operation = KELTO_TRY(state_->operation_lock.lock(kPoisoned));
  if (state_->shutdown_requested.load(std::memory_order_acquire)) {
    return fail("runtime_start_cancelled");
  }
  KELTO_TRY(state_->stop_inner(grace));
  if (state_->cleanup_unconfirmed.load(std::memory_order_acquire)) {
    return fail("runtime_cleanup_unconfirmed");
  }
  return ok();
}

Result<RuntimeExitObservation> RuntimeController::observe_exit() {
  auto operation = KELTO_TRY(state_->operation_lock.lock(kPoisoned));
  int status = 0;
  {
    auto slot = KELTO_TRY(state_->child.lock(kPoisoned));
    if (!*slot) return RuntimeExitObservation{ok(), std::nullopt, false};
    auto root = KELTO_TRY(peek_root((*slot)->process));
    if (root.kind == RootState::Kind::running) {
      return RuntimeExitObservation{ok(), std::nullopt, false};
    }
    status = root.status;
  }
  bool unexpected = !state_->stop_requested.load(std::memory_order_acquire);
  auto stopped = state_->stop_inner(kOwnGrace);
  Status cleanup = ok();
  if (!stopped) {
    if (stopped.error() == kPoisoned) state_->mark_unconfirmed();
    cleanup = fail(stopped.error());
  }
  return RuntimeExitObservation{std::move(cleanup), status, unexpected};
}

Result<std::optional<int>> RuntimeController::poll() {
  auto observation = KELTO_TRY(observe_exit());
  if (!observation.cleanup && observation.cleanup.error() == kPoisoned) {
    return fail(observation.cleanup.error());
  }
  return observation.status;
}

Result<std::optional<std::string>> RuntimeController::session_id() {
  auto slot = KELTO_TRY(state_->child.lock(kPoisoned));
  if (!*slot) return std::optional<std::string>{};
  return std::optional<std::string>((*slot)->session_id);
}

std::optional<RuntimeLaunchSpec> RuntimeController::last_launch_spec() {
  auto slot = state_->last_launch_spec.lock(kPoisoned);
  if (!slot) return std::nullopt;
  return **slot;
}

bool RuntimeController::cleanup_unconfirmed() const {
  return state_->cleanup_unconfirmed.load(std::memory_order_acquire);
}

void RuntimeController::stop_private_inference_hosting() {
  auto slot = state_->bridge.lock(kPoisoned);
  if (slot && **slot) (**slot)->stop_private_inference_hosting();
}

bool RuntimeController::private_inference_background_hosting() {
  auto slot = state_->bridge.lock(kPoisoned);
  if (!slot || !**slot) return false;
  return (**slot)->private_inference_background_hosting();
}

Result<std::shared_ptr<CredentialBroker>> RuntimeController::credential_broker() {
  constexpr std::string_view kOwnerUnavailable = "credential_owner_unavailable";
  std::shared_ptr<RuntimeControlBridge> bridge;
  {
    // Only the bridge is copied under the lock; the broker is asked after.
    auto slot = KELTO_TRY(state_->bridge.lock(kOwnerUnavailable));
    bridge = *slot;
  }
  auto broker = bridge ? bridge->credential_broker() : nullptr;
  if (!broker) return fail(kOwnerUnavailable);
  return broker;
}

Result<std::string> RuntimeController::person_sign_with_approval_body(person_proof::PersonProofRequest request,
                                                                      std::optional<std::string> approval_body) {
  std::shared_ptr<RuntimeControlBridge> bridge;
  {
    auto slot = KELTO_TRY(state_->bridge.lock(kPoisoned));
    bridge = *slot;
  }
  if (!bridge) return fail("person_proof_unavailable");
  return bridge->person_sign_with_approval_body(std::move(request), std::move(approval_body));
}

Status RuntimeController::install_widget_lifecycle(
    std::shared_ptr<NativeWidgetLifecycle> lifecycle) {
  auto operation = KELTO_TRY(state_->operation_lock.lock(kPoisoned));
  if (state_->shutdown_requested.load(std::memory_order_acquire)) {
    return fail("runtime_start_cancelled");
  }
  {
    auto slot = KELTO_TRY(state_->child.lock(kPoisoned));
    if (*slot) return fail("connector_widget_session_already_running");
  }
  {
    auto slot = KELTO_TRY(state_->bridge.lock(kPoisoned));
    if (*slot) return fail("connector_widget_session_already_running");
  }
  auto slot = KELTO_TRY(state_->widget_lifecycle.lock(kPoisoned));
  if (*slot) return fail("connector_widget_lifecycle_already_installed");
  *slot = std::move(lifecycle);
  return ok();
}

Result<std::shared_ptr<NativeWidgetLifecycle>> RuntimeController::widget_driver() {
  auto slot = KELTO_TRY(state_->widget_lifecycle.lock(kPoisoned));
  return *slot;
}

}  // namespace kelto::runtime::controller
