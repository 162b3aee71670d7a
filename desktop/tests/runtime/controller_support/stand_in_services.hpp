#pragma once

// Stand-ins of the session services that are not built yet (the control
// bridge with its credential broker, computer use, the native-messaging
// broker, connector widgets), written from what the controller expects of
// them. They record every call, fail on request, and do the real work where
// it crosses into the runtime: the bridge moves token variables into a
// stdin hand-off and writes it to the runtime as one JSON object, and the
// native-messaging broker listens on a real Unix socket.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kelto_test_support/call_log.hpp"
#include "runtime/controller/services.hpp"

namespace kelto::testing {

using runtime::controller::EnvPairs;

// What the stand-ins do; a set failure makes that call answer the code.
struct StandInConfig {
  std::optional<std::string> bridge_start_failure;
  std::optional<std::string> bridge_stop_failure;
  std::optional<std::string> handoff_delivery_failure;
  std::optional<std::string> computer_use_start_failure;
  std::optional<std::string> computer_use_stop_failure;
  std::optional<std::string> capture_coordinator_failure;
  std::optional<std::string> agent_tools_failure;
  bool chrome_identity = false;
  std::optional<std::string> chrome_start_failure;
  std::optional<std::string> chrome_authority_failure;
  bool chrome_join_fails = false;
  std::filesystem::path chrome_socket;  // where the broker listens
  // Extra lane variables the bridge hands to the runtime.
  EnvPairs bridge_environment;
};

// Every piece of a session's services in one object; session_services_of()
// hands it to a controller.
class StandInServices final : public runtime::controller::ControlBridgeFactory,
                              public runtime::controller::ChromeNativeMessaging,
                              public runtime::controller::PackagedAgentTools,
                              public runtime::controller::ComputerUseServices,
                              public runtime::controller::BrowserCheckpointClients {
 public:
  explicit StandInServices(StandInConfig config = {});

  StandInConfig config;
  std::shared_ptr<CallLog> log = std::make_shared<CallLog>();

  Result<std::shared_ptr<runtime::controller::RuntimeControlBridge>> start_control_bridge(
      const runtime::controller::ControlBridgeStart& request) override;
  bool chrome_native_identity(bool packaged) override;
  Result<std::shared_ptr<runtime::controller::ChromeNativeBroker>> start_chrome_native_broker(
      const runtime::controller::ChromeNativeBrokerStart& request) override;
  Status prepare_packaged_agent_tools(const std::filesystem::path& root) override;
  Status prepare_packaged_node(const std::filesystem::path& root) override;
  Result<std::shared_ptr<runtime::controller::CaptureOwner>> reserve_capture_owner(
      bool packaged, const std::optional<std::filesystem::path>& runtime_root,
      const std::filesystem::path& data_root) override;
  Result<runtime::controller::ComputerUseStart> start_computer_use(
      std::string_view session_id, bool packaged,
      const std::optional<std::filesystem::path>& runtime_root,
      const std::optional<std::filesystem::path>& data_root) override;
  Result<runtime::controller::ComputerUseStart> start_computer_use_with_capture_owner(
      std::string_view session_id, const std::filesystem::path& data_root,
      const std::shared_ptr<runtime::controller::CaptureOwner>& owner) override;
  Result<std::shared_ptr<runtime::controller::BrowserSessionCheckpoint>> browser_session_checkpoint(
      std::string_view backend_url, const SecretString& local_api_token) override;

  // Every bridge started so far, in order.
  [[nodiscard]] std::vector<std::shared_ptr<runtime::controller::RuntimeControlBridge>> bridges();

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<runtime::controller::RuntimeControlBridge>> bridges_;
};

// The stand-ins as the session services of a controller.
[[nodiscard]] runtime::controller::RuntimeSessionServices session_services_of(
    const std::shared_ptr<StandInServices>& services);

// A connector-widget lifecycle that records its calls and fails on request.
class StandInWidgetLifecycle final : public runtime::controller::NativeWidgetLifecycle {
 public:
  explicit StandInWidgetLifecycle(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
  std::optional<std::string> fence_failure;
  std::optional<std::string> prepare_failure;

  std::string debug_name() const override { return "stand-in widget lifecycle"; }
  Result<runtime::controller::ConnectorWidgetHandoff> prepare_session(
      std::string_view session_id,
      const runtime::controller::ConnectorWidgetBackendIdentity& identity) override;
  Status fence() override;

 private:
  std::shared_ptr<CallLog> log_;
};

}  // namespace kelto::testing
