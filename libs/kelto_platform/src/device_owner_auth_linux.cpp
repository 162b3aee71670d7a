#include "kelto_platform/device_owner_auth.hpp"

namespace kelto::platform {

namespace {

class NoPrompt final : public DeviceOwnerAuth::Context {
 public:
  bool can_evaluate() override { return false; }
  // The reply is released unsent: the waiter sees that no answer comes.
  void evaluate(std::string_view, std::shared_ptr<DeviceOwnerAuth::Reply>) override {}
  void invalidate() override {}
};

class LinuxDeviceOwnerAuth final : public DeviceOwnerAuth {
 public:
  std::unique_ptr<Context> context() override { return std::make_unique<NoPrompt>(); }
};

}  // namespace

std::shared_ptr<DeviceOwnerAuth> system_device_owner_auth() {
  return std::make_shared<LinuxDeviceOwnerAuth>();
}

}  // namespace kelto::platform
