// What the desktop hands the controller reaches every session it starts:
// the shell's application handle (as last set), the one shared viewer store
// and the desktop's environment value.

#include <gtest/gtest.h>

#include "runtime/controller/lifecycle.hpp"
#include "runtime_fixture.hpp"

namespace kelto::runtime::controller {
namespace {

using namespace std::chrono_literals;

// Records what each session's bridge is started with and leaves the rest to
// the stand-ins.
class RecordingBridges final : public ControlBridgeFactory {
 public:
  std::shared_ptr<testing::StandInServices> stand_ins = std::make_shared<testing::StandInServices>();
  std::vector<ControlBridgeStart> starts;

  Result<std::shared_ptr<RuntimeControlBridge>> start_control_bridge(const ControlBridgeStart& request) override {
    starts.push_back(request);
    return stand_ins->start_control_bridge(request);
  }
};

TEST(SessionHandles, EverySessionGetsTheShellsHandleAndTheSharedViewerStore) {
  testing::RuntimeFixture f;
  auto bridges = std::make_shared<RecordingBridges>();
  auto services = testing::session_services_of(bridges->stand_ins);
  services.control_bridge = bridges;
  // The store is the shell's; the controller only passes the pointer on.
  auto owner = std::make_shared<int>(0);
  ViewerSessions viewer(owner, reinterpret_cast<ViewerFileSessionStore*>(owner.get()));
  auto controller = RuntimeController::with_viewer_sessions(viewer, f.env, std::move(services));

  auto first = std::make_shared<ApplicationHandle>();
  ASSERT_TRUE(controller.set_app_handle(first));
  ASSERT_TRUE(controller.start(f.spec()));
  ASSERT_TRUE(controller.stop(kCallerGrace));
  // The handle is replaced for the next session.
  auto second = std::make_shared<ApplicationHandle>();
  ASSERT_TRUE(controller.set_app_handle(second));
  ASSERT_TRUE(controller.start(f.spec()));
  ASSERT_TRUE(controller.stop(kCallerGrace));

  ASSERT_EQ(bridges->starts.size(), 2u);
  for (const auto& start : bridges->starts) {
    EXPECT_EQ(start.viewer_sessions, viewer);
    // The bridge reads and scrubs the desktop's own environment value.
    EXPECT_EQ(start.environment, f.env);
  }
  EXPECT_EQ(bridges->starts[0].app_handle, first);
  EXPECT_EQ(bridges->starts[1].app_handle, second);
}

}  // namespace
}  // namespace kelto::runtime::controller
