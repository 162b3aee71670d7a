// What the desktop hands the controller reaches every session it starts:
// the shell's application handle (as last set) and the one shared viewer
// store.

#include <gtest/gtest.h>

#include "forwarding_services.hpp"
#include "runtime/controller/lifecycle.hpp"
#include "runtime_fixture.hpp"

namespace kelto::runtime::controller {
namespace {

using namespace std::chrono_literals;

// Records what each session's bridge is started with and leaves the rest to
// the stand-ins.
class RecordingServices final : public testing::ForwardingServices {
 public:
  RecordingServices() : ForwardingServices(std::make_shared<testing::StandInServices>()) {}
  std::vector<ControlBridgeStart> starts;

  Result<std::shared_ptr<RuntimeControlBridge>> start_control_bridge(const ControlBridgeStart& request) override {
    starts.push_back(request);
    return ForwardingServices::start_control_bridge(request);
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
