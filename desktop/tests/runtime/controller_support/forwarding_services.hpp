#pragma once

// Session services that pass every call on to other services, so a test can
// override only the calls it watches.

#include <memory>
#include <utility>

#include "runtime/controller/services.hpp"

namespace kelto::testing {

class ForwardingServices : public runtime::controller::RuntimeSessionServices {
 public:
  explicit ForwardingServices(std::shared_ptr<RuntimeSessionServices> inner) : inner_(std::move(inner)) {}

  Result<std::shared_ptr<runtime::controller::RuntimeControlBridge>> start_control_bridge(
      const runtime::controller::ControlBridgeStart& request) override {
    return inner_->start_control_bridge(request);
  }
  bool chrome_native_identity(bool packaged) override { return inner_->chrome_native_identity(packaged); }
  Result<std::shared_ptr<runtime::controller::ChromeNativeBroker>> start_chrome_native_broker(
      const runtime::controller::ChromeNativeBrokerStart& request) override {
    return inner_->start_chrome_native_broker(request);
  }
  Status prepare_packaged_agent_tools(const std::filesystem::path& root) override {
    return inner_->prepare_packaged_agent_tools(root);
  }
  Status prepare_packaged_node(const std::filesystem::path& root) override {
    return inner_->prepare_packaged_node(root);
  }
  Result<std::shared_ptr<runtime::controller::CaptureOwner>> reserve_capture_owner(
      bool packaged, const std::optional<std::filesystem::path>& runtime_root,
      const std::filesystem::path& data_root) override {
    return inner_->reserve_capture_owner(packaged, runtime_root, data_root);
  }
  Result<runtime::controller::ComputerUseStart> start_computer_use(
      std::string_view session_id, bool packaged,
      const std::optional<std::filesystem::path>& runtime_root,
      const std::optional<std::filesystem::path>& data_root) override {
    return inner_->start_computer_use(session_id, packaged, runtime_root, data_root);
  }
  Result<runtime::controller::ComputerUseStart> start_computer_use_with_capture_owner(
      std::string_view session_id, const std::filesystem::path& data_root,
      const std::shared_ptr<runtime::controller::CaptureOwner>& owner) override {
    return inner_->start_computer_use_with_capture_owner(session_id, data_root, owner);
  }
  Result<std::shared_ptr<runtime::controller::BrowserSessionCheckpoint>> browser_session_checkpoint(
      std::string_view backend_url, const SecretString& local_api_token) override {
    return inner_->browser_session_checkpoint(backend_url, local_api_token);
  }

 private:
  std::shared_ptr<RuntimeSessionServices> inner_;
};

}  // namespace kelto::testing
