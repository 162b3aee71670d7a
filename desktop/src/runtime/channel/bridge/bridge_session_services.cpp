#include "runtime/channel/bridge/bridge_session_services.hpp"

namespace kelto::runtime_control {

namespace {

namespace rc = runtime::controller;

class BridgeSessionServices final : public rc::RuntimeSessionServices {
 public:
  BridgeSessionServices(std::shared_ptr<rc::RuntimeSessionServices> others, BridgeDependencies dependencies)
      : others_(std::move(others)), dependencies_(std::move(dependencies)) {}

  Result<std::shared_ptr<rc::RuntimeControlBridge>> start_control_bridge(
      const rc::ControlBridgeStart& request) override {
    auto bridge = KELTO_TRY(RuntimeControlBridge::start_with_native_callbacks(
        request.session_id, request.packaged, request.viewer_sessions, request.app_handle,
        request.full_launch, dependencies_));
    return std::shared_ptr<rc::RuntimeControlBridge>(std::make_shared<RuntimeControlBridge>(std::move(bridge)));
  }
  bool chrome_native_identity(bool packaged) override { return others_->chrome_native_identity(packaged); }
  Result<std::shared_ptr<rc::ChromeNativeBroker>> start_chrome_native_broker(
      const rc::ChromeNativeBrokerStart& request) override {
    return others_->start_chrome_native_broker(request);
  }
  Status prepare_packaged_agent_tools(const std::filesystem::path& root) override {
    return others_->prepare_packaged_agent_tools(root);
  }
  Status prepare_packaged_node(const std::filesystem::path& root) override {
    return others_->prepare_packaged_node(root);
  }
  Result<std::shared_ptr<rc::CaptureOwner>> reserve_capture_owner(
      bool packaged, const std::optional<std::filesystem::path>& runtime_root,
      const std::filesystem::path& data_root) override {
    return others_->reserve_capture_owner(packaged, runtime_root, data_root);
  }
  Result<rc::ComputerUseStart> start_computer_use(std::string_view session_id, bool packaged,
                                                  const std::optional<std::filesystem::path>& runtime_root,
                                                  const std::optional<std::filesystem::path>& data_root) override {
    return others_->start_computer_use(session_id, packaged, runtime_root, data_root);
  }
  Result<rc::ComputerUseStart> start_computer_use_with_capture_owner(
      std::string_view session_id, const std::filesystem::path& data_root,
      const std::shared_ptr<rc::CaptureOwner>& owner) override {
    return others_->start_computer_use_with_capture_owner(session_id, data_root, owner);
  }
  Result<std::shared_ptr<rc::BrowserSessionCheckpoint>> browser_session_checkpoint(
      std::string_view backend_url, const SecretString& local_api_token) override {
    return others_->browser_session_checkpoint(backend_url, local_api_token);
  }

 private:
  std::shared_ptr<rc::RuntimeSessionServices> others_;
  BridgeDependencies dependencies_;
};

}  // namespace

std::shared_ptr<rc::RuntimeSessionServices> with_control_bridge(
    std::shared_ptr<rc::RuntimeSessionServices> others, BridgeDependencies dependencies) {
  return std::make_shared<BridgeSessionServices>(std::move(others), std::move(dependencies));
}

}  // namespace kelto::runtime_control
