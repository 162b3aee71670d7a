#include "runtime/controller/services.hpp"

namespace kelto::runtime::controller {

namespace {

class UnwiredServices final : public RuntimeSessionServices {
 public:
  Result<std::shared_ptr<RuntimeControlBridge>> start_control_bridge(
      const ControlBridgeStart&) override {
    return fail("runtime_control_unavailable");
  }
  bool chrome_native_identity(bool) override { return false; }
  Result<std::shared_ptr<ChromeNativeBroker>> start_chrome_native_broker(
      const ChromeNativeBrokerStart&) override {
    return fail("chrome_native_release_metadata_invalid");
  }
  Status prepare_packaged_agent_tools(const std::filesystem::path&) override {
    return fail("agent_tools_runtime_missing");
  }
  Status prepare_packaged_node(const std::filesystem::path&) override {
    return fail("node_runtime_path_invalid");
  }
  Result<std::shared_ptr<CaptureOwner>> reserve_capture_owner(
      bool, const std::optional<std::filesystem::path>&, const std::filesystem::path&) override {
    return fail("computer_broker_unavailable");
  }
  Result<ComputerUseStart> start_computer_use(std::string_view, bool,
                                              const std::optional<std::filesystem::path>&,
                                              const std::optional<std::filesystem::path>&) override {
    return fail("computer_broker_unavailable");
  }
  Result<ComputerUseStart> start_computer_use_with_capture_owner(
      std::string_view, const std::filesystem::path&,
      const std::shared_ptr<CaptureOwner>&) override {
    return fail("computer_broker_unavailable");
  }
  Result<std::shared_ptr<BrowserSessionCheckpoint>> browser_session_checkpoint(
      std::string_view, const SecretString&) override {
    return fail("runtime_control_unavailable");
  }
};

}  // namespace

std::shared_ptr<RuntimeSessionServices> unwired_runtime_session_services() {
  return std::make_shared<UnwiredServices>();
}

}  // namespace kelto::runtime::controller
