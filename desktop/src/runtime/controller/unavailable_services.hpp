#pragma once

// The stand-ins of a session's services while their subsystems are not
// wired: each answers that subsystem's reason code for being unavailable and
// none pretends the feature works. The composition root places them; tests
// start from them and replace what they watch.

#include "kelto_core/unavailable.hpp"
#include "runtime/controller/services.hpp"

namespace kelto {

template <>
class Unavailable<runtime::controller::ControlBridgeFactory> final
    : public runtime::controller::ControlBridgeFactory {
 public:
  Result<std::shared_ptr<runtime::controller::RuntimeControlBridge>> start_control_bridge(
      const runtime::controller::ControlBridgeStart&) override {
    return refusal<ControlBridgeFactory>();
  }
};

// No build mode has a native-messaging identity.
template <>
class Unavailable<runtime::controller::ChromeNativeMessaging> final
    : public runtime::controller::ChromeNativeMessaging {
 public:
  bool chrome_native_identity(bool) override { return false; }
  Result<std::shared_ptr<runtime::controller::ChromeNativeBroker>> start_chrome_native_broker(
      const runtime::controller::ChromeNativeBrokerStart&) override {
    return refusal<ChromeNativeMessaging>();
  }
};

template <>
class Unavailable<runtime::controller::PackagedAgentTools> final
    : public runtime::controller::PackagedAgentTools {
 public:
  Status prepare_packaged_agent_tools(const std::filesystem::path&) override {
    return fail("agent_tools_runtime_missing");
  }
  Status prepare_packaged_node(const std::filesystem::path&) override { return fail("node_runtime_path_invalid"); }
};

template <>
class Unavailable<runtime::controller::ComputerUseServices> final
    : public runtime::controller::ComputerUseServices {
 public:
  Result<std::shared_ptr<runtime::controller::CaptureOwner>> reserve_capture_owner(
      bool, const std::optional<std::filesystem::path>&, const std::filesystem::path&) override {
    return refusal<ComputerUseServices>();
  }
  Result<runtime::controller::ComputerUseStart> start_computer_use(
      std::string_view, bool, const std::optional<std::filesystem::path>&,
      const std::optional<std::filesystem::path>&) override {
    return refusal<ComputerUseServices>();
  }
  Result<runtime::controller::ComputerUseStart> start_computer_use_with_capture_owner(
      std::string_view, const std::filesystem::path&,
      const std::shared_ptr<runtime::controller::CaptureOwner>&) override {
    return refusal<ComputerUseServices>();
  }
};

template <>
class Unavailable<runtime::controller::BrowserCheckpointClients> final
    : public runtime::controller::BrowserCheckpointClients {
 public:
  Result<std::shared_ptr<runtime::controller::BrowserSessionCheckpoint>> browser_session_checkpoint(
      std::string_view, const SecretString&) override {
    return refusal<BrowserCheckpointClients>();
  }
};

}  // namespace kelto
