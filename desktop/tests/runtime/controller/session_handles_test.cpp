// What the desktop hands the controller reaches every session it starts:
// the shell's application handle (as last set) and the one shared viewer
// store.

#include <gtest/gtest.h>

#include "runtime/controller/lifecycle.hpp"
#include "runtime_fixture.hpp"

namespace kelto::runtime::controller {
namespace {

using namespace std::chrono_literals;

// Records what each session's bridge is started with and leaves the rest to
// the stand-ins.
class RecordingServices final : public RuntimeSessionServices {
 public:
  std::shared_ptr<testing::StandInServices> inner = std::make_shared<testing::StandInServices>();
  std::vector<ControlBridgeStart> starts;

  Result<std::shared_ptr<RuntimeControlBridge>> start_control_bridge(const ControlBridgeStart& request) override {
    starts.push_back(request);
    return inner->start_control_bridge(request);
  }
  bool chrome_native_identity(bool packaged) override { return inner->chrome_native_identity(packaged); }
  Result<std::shared_ptr<ChromeNativeBroker>> start_chrome_native_broker(const ChromeNativeBrokerStart& r) override {
    return inner->start_chrome_native_broker(r);
  }
  Status prepare_packaged_agent_tools(const std::filesystem::path& root) override {
    return inner->prepare_packaged_agent_tools(root);
  }
  Status prepare_packaged_node(const std::filesystem::path& root) override { return inner->prepare_packaged_node(root); }
  Result<std::shared_ptr<CaptureOwner>> reserve_capture_owner(bool packaged,
                                                              const std::optional<std::filesystem::path>& runtime_root,
                                                              const std::filesystem::path& data_root) override {
    return inner->reserve_capture_owner(packaged, runtime_root, data_root);
  }
  Result<ComputerUseStart> start_computer_use(std::string_view session_id, bool packaged,
                                              const std::optional<std::filesystem::path>& runtime_root,
                                              const std::optional<std::filesystem::path>& data_root) override {
    return inner->start_computer_use(session_id, packaged, runtime_root, data_root);
  }
  Result<ComputerUseStart> start_computer_use_with_capture_owner(std::string_view session_id,
                                                                 const std::filesystem::path& data_root,
                                                                 const std::shared_ptr<CaptureOwner>& owner) override {
    return inner->start_computer_use_with_capture_owner(session_id, data_root, owner);
  }
  Result<std::shared_ptr<BrowserSessionCheckpoint>> browser_session_checkpoint(
      std::string_view backend_url, const SecretString& token) override {
    return inner->browser_session_checkpoint(backend_url, token);
  }
};

TEST(SessionHandles, EverySessionGetsTheShellsHandleAndTheSharedViewerStore) {
  testing::RuntimeFixture f;
  auto services = std::make_shared<RecordingServices>();
  // The store is the shell's; the controller only passes the pointer on.
  auto owner = std::make_shared<int>(0);
  ViewerSessions viewer(owner, reinterpret_cast<ViewerFileSessionStore*>(owner.get()));
  auto controller = RuntimeController::with_viewer_sessions(viewer, f.env, services);

  auto first = std::make_shared<ApplicationHandle>();
  ASSERT_TRUE(controller.set_app_handle(first));
  ASSERT_TRUE(controller.start(f.spec()));
  ASSERT_TRUE(controller.stop(kCallerGrace));
  // The handle is replaced for the next session.
  auto second = std::make_shared<ApplicationHandle>();
  ASSERT_TRUE(controller.set_app_handle(second));
  ASSERT_TRUE(controller.start(f.spec()));
  ASSERT_TRUE(controller.stop(kCallerGrace));

  ASSERT_EQ(services->starts.size(), 2u);
  for (const auto& start : services->starts) EXPECT_EQ(start.viewer_sessions, viewer);
  EXPECT_EQ(services->starts[0].app_handle, first);
  EXPECT_EQ(services->starts[1].app_handle, second);
}

}  // namespace
}  // namespace kelto::runtime::controller
