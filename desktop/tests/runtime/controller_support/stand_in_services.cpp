#include "stand_in_services.hpp"

#include <poll.h>
#include <signal.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "kelto_core/json.hpp"
#include "kelto_platform/socket_io.hpp"

namespace kelto::testing {

namespace rc = runtime::controller;

namespace {

Status maybe_fail(const std::optional<std::string>& failure) {
  if (failure) return fail(*failure);
  return ok();
}

// A variable whose value the runtime must receive on stdin, not in its
// environment.
bool sensitive(std::string_view name) {
  return name.find("TOKEN") != std::string_view::npos ||
         name.find("AUTH") != std::string_view::npos;
}

class StandInCredentialBroker final : public rc::CredentialBroker {
 public:
  StandInCredentialBroker(StandInConfig config, std::shared_ptr<CallLog> log)
      : config_(std::move(config)), log_(std::move(log)) {}
  Status bind_run_store(const std::filesystem::path& data_root) override {
    log_->add("credentials.bind_run_store " + data_root.string());
    return ok();
  }
  Status attach_capture_coordinator(const std::shared_ptr<rc::ComputerUseManager>&) override {
    log_->add("credentials.attach_capture_coordinator");
    return maybe_fail(config_.capture_coordinator_failure);
  }
  Result<std::shared_ptr<rc::ChromeCredentialAuthority>> attach_chrome_authority() override {
    log_->add("credentials.attach_chrome_authority");
    if (config_.chrome_authority_failure) return fail(*config_.chrome_authority_failure);
    return std::shared_ptr<rc::ChromeCredentialAuthority>();
  }

 private:
  StandInConfig config_;
  std::shared_ptr<CallLog> log_;
};

// A checkpoint client that cannot send.
class StandInCheckpoint final : public rc::BrowserSessionCheckpoint {
 public:
  Status flush() override { return fail("browser_session_checkpoint_failed"); }
};

class StandInBridge final : public rc::RuntimeControlBridge {
 public:
  StandInBridge(std::string session_id, StandInConfig config, std::shared_ptr<CallLog> log)
      : session_id_(std::move(session_id)),
        config_(std::move(config)),
        log_(std::move(log)),
        credentials_(std::make_shared<StandInCredentialBroker>(config_, log_)) {
    auto token = fresh_token(32);
    lane_token_ = token ? *token : "0";
  }
  ~StandInBridge() override {
    if (writer_.joinable()) writer_.join();
  }

  std::string_view session_id() const override { return session_id_; }
  void bind_runtime_data_root(const std::filesystem::path&) override {}
  void configure_script_runtime(const rc::RuntimeLaunchSpec&) override {
    log_->add("bridge.configure_script_runtime");
  }
  Status configure_connector_widget_backend(const rc::RuntimeLaunchSpec&) override {
    log_->add("bridge.configure_connector_widget_backend");
    return ok();
  }
  Result<rc::ConnectorWidgetBackendIdentity> connector_widget_backend_identity() override {
    return rc::ConnectorWidgetBackendIdentity{"stand-in-widget-backend"};
  }
  Status install_connector_widget_handoff(rc::ConnectorWidgetHandoff) override {
    log_->add("bridge.install_connector_widget_handoff");
    return ok();
  }
  Status install_computer_use_handoff_factory(std::shared_ptr<rc::ComputerUseHandoffFactory>) override {
    log_->add("bridge.install_computer_use_handoff_factory");
    return ok();
  }
  std::shared_ptr<rc::CredentialBroker> credential_broker() override { return credentials_; }
  std::shared_ptr<rc::SpeechManager> speech_manager() override { return nullptr; }

  EnvPairs environment() override {
    EnvPairs pairs{{"KELTO_RUNTIME_CONTROL_ENDPOINT", "127.0.0.1:9"},
                   {"KELTO_RUNTIME_CONTROL_TOKEN", lane_token_},
                   {"KELTO_RUNTIME_CONTROL_SESSION_ID", session_id_}};
    for (const auto& pair : config_.bridge_environment) pairs.push_back(pair);
    return pairs;
  }
  EnvPairs browser_environment() override { return {}; }
  EnvPairs vault_bootstrap_environment() override { return {}; }

  rc::SecretHandoff prepare_launcher_secret_handoff(platform::SpawnOptions& command) override {
    rc::SecretHandoff handoff;
    std::vector<std::string> moved;
    for (const auto& [name, value] : command.environment.entries()) {
      if (sensitive(name)) {
        moved.push_back(name);
        handoff.emplace_back(name, SecretString(value));
      }
    }
    for (const auto& name : moved) command.environment.remove(name);
    command.environment.set("KELTO_SECRET_HANDOFF", "stdin-json-v1");
    command.stdin_mode = platform::Stdio::pipe;
    return handoff;
  }

  Status deliver_launcher_secret_handoff(UniqueFd stdin_pipe, rc::SecretHandoff handoff) override {
    log_->add("bridge.deliver_launcher_secret_handoff");
    if (!stdin_pipe || config_.handoff_delivery_failure) {
      return fail(config_.handoff_delivery_failure.value_or("managed_secret_handoff_failed"));
    }
    std::string text = "{";
    bool first = true;
    for (const auto& [name, value] : handoff) {
      if (!first) text += ',';
      first = false;
      json::append_string(text, name);
      text += ':';
      json::append_string(text, value.reveal());
    }
    text += '}';
    // Written on a thread of its own so a runtime that is slow to read never
    // holds up the start.
    writer_ = std::thread([fd = std::move(stdin_pipe), text = std::move(text)]() mutable {
      pthread_setname_np(pthread_self(), "kelto-secret-ha");
      // A runtime that is gone before it read its hand-off must not take
      // this process with it: the write then fails with EPIPE instead.
      (void)platform::write_all_to_pipe(fd.get(), text);
      secure_wipe(text);
    });
    return ok();
  }

  Status set_browser_session_checkpoint(std::shared_ptr<rc::BrowserSessionCheckpoint>) override {
    log_->add("bridge.set_browser_session_checkpoint");
    return ok();
  }
  bool private_inference_background_hosting() override { return false; }
  void stop_private_inference_hosting() override {}

  Status stop() override {
    log_->add("bridge.stop");
    return maybe_fail(config_.bridge_stop_failure);
  }

 private:
  std::string session_id_;
  StandInConfig config_;
  std::shared_ptr<CallLog> log_;
  std::shared_ptr<StandInCredentialBroker> credentials_;
  std::string lane_token_;
  std::thread writer_;
};

class StandInComputerUse final : public rc::ComputerUseManager {
 public:
  StandInComputerUse(StandInConfig config, std::shared_ptr<CallLog> log)
      : config_(std::move(config)), log_(std::move(log)) {}
  void bind_viewer_sources(const rc::ViewerSessions&) override {}
  Status bind_history_runtime(const std::filesystem::path&,
                              const std::shared_ptr<rc::CredentialBroker>&) override {
    return ok();
  }
  std::shared_ptr<rc::ComputerUseHandoffFactory> handoff_factory() override { return nullptr; }
  Result<std::optional<std::vector<std::uint8_t>>> resolve_app_icon(std::string_view) override {
    return std::optional<std::vector<std::uint8_t>>{};
  }
  Status stop() override {
    log_->add("computer_use.stop");
    return maybe_fail(config_.computer_use_stop_failure);
  }

 private:
  StandInConfig config_;
  std::shared_ptr<CallLog> log_;
};

// Listens on a real Unix socket; the controller's stop wakes the listener
// with one connection after raising the shut-down flag.
class StandInChromeBroker final : public rc::ChromeNativeBroker {
 public:
  StandInChromeBroker(StandInConfig config, std::shared_ptr<CallLog> log)
      : config_(std::move(config)), log_(std::move(log)) {}
  ~StandInChromeBroker() override {
    shutdown_.store(true);
    if (listener_.joinable()) {
      wake();
      listener_.join();
    }
  }

  void wake() {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const auto& path = config_.chrome_socket.native();
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    (void)::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  }

  Status listen() {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const auto& path = config_.chrome_socket.native();
    if (path.empty() || path.size() >= sizeof address.sun_path) return fail("chrome_native_broker_bind_failed");
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    socket_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket_ || ::bind(socket_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(socket_.get(), 4) != 0) {
      return fail("chrome_native_broker_bind_failed");
    }
    listener_ = std::thread([this] {
      while (!shutdown_.load(std::memory_order_acquire)) {
        int connection = ::accept(socket_.get(), nullptr, nullptr);
        if (connection >= 0) ::close(connection);
      }
    });
    return ok();
  }

  std::filesystem::path socket_path() const override { return config_.chrome_socket; }
  void request_shutdown() override {
    log_->add("chrome.shutdown");
    shutdown_.store(true, std::memory_order_release);
  }
  bool join_listener() override {
    if (listener_.joinable()) listener_.join();
    return !config_.chrome_join_fails;
  }
  Status attach_credential_bridge(const std::shared_ptr<rc::ChromeCredentialAuthority>&) override {
    log_->add("chrome.attach_credential_bridge");
    return ok();
  }

 private:
  StandInConfig config_;
  std::shared_ptr<CallLog> log_;
  std::atomic<bool> shutdown_{false};
  UniqueFd socket_;
  std::thread listener_;
};

}  // namespace

StandInServices::StandInServices(StandInConfig c) : config(std::move(c)) {}

Result<std::shared_ptr<rc::RuntimeControlBridge>> StandInServices::start_control_bridge(
    const rc::ControlBridgeStart& request) {
  log->add(std::string("bridge.start full_launch=") + (request.full_launch ? "1" : "0"));
  if (config.bridge_start_failure) return fail(*config.bridge_start_failure);
  auto bridge = std::make_shared<StandInBridge>(request.session_id, config, log);
  std::lock_guard lock(mutex_);
  bridges_.push_back(bridge);
  return bridge;
}

std::vector<std::shared_ptr<rc::RuntimeControlBridge>> StandInServices::bridges() {
  std::lock_guard lock(mutex_);
  return bridges_;
}

bool StandInServices::chrome_native_identity(bool) { return config.chrome_identity; }

Result<std::shared_ptr<rc::ChromeNativeBroker>> StandInServices::start_chrome_native_broker(
    const rc::ChromeNativeBrokerStart& request) {
  log->add("chrome.start " + request.backend_url);
  if (config.chrome_start_failure) return fail(*config.chrome_start_failure);
  auto broker = std::make_shared<StandInChromeBroker>(config, log);
  KELTO_TRY_STATUS(broker->listen());
  return broker;
}

Status StandInServices::prepare_packaged_agent_tools(const std::filesystem::path& root) {
  log->add("agent_tools.prepare " + root.string());
  return maybe_fail(config.agent_tools_failure);
}

Status StandInServices::prepare_packaged_node(const std::filesystem::path& root) {
  log->add("node.prepare " + root.string());
  return ok();
}

Result<std::shared_ptr<rc::CaptureOwner>> StandInServices::reserve_capture_owner(
    bool, const std::optional<std::filesystem::path>&, const std::filesystem::path&) {
  return fail("computer_capture_unavailable");
}

Result<rc::ComputerUseStart> StandInServices::start_computer_use(
    std::string_view, bool, const std::optional<std::filesystem::path>&,
    const std::optional<std::filesystem::path>&) {
  log->add("computer_use.start");
  if (config.computer_use_start_failure) return fail(*config.computer_use_start_failure);
  return rc::ComputerUseStart{std::make_shared<StandInComputerUse>(config, log), UniqueFd()};
}

Result<rc::ComputerUseStart> StandInServices::start_computer_use_with_capture_owner(
    std::string_view session_id, const std::filesystem::path& data_root,
    const std::shared_ptr<rc::CaptureOwner>&) {
  return start_computer_use(session_id, true, std::nullopt, data_root);
}

Result<std::shared_ptr<rc::BrowserSessionCheckpoint>> StandInServices::browser_session_checkpoint(
    std::string_view, const SecretString&) {
  return std::make_shared<StandInCheckpoint>();
}

rc::RuntimeSessionServices session_services_of(const std::shared_ptr<StandInServices>& services) {
  return {services, services, services, services, services};
}

Result<rc::ConnectorWidgetHandoff> StandInWidgetLifecycle::prepare_session(
    std::string_view session_id, const rc::ConnectorWidgetBackendIdentity&) {
  log_->add("widget.prepare " + std::string(session_id));
  if (prepare_failure) return fail(*prepare_failure);
  return rc::ConnectorWidgetHandoff{"127.0.0.1:9", SecretString("stand-in-widget-token-0000000000")};
}

Status StandInWidgetLifecycle::fence() {
  log_->add("widget.fence");
  return maybe_fail(fence_failure);
}

}  // namespace kelto::testing
