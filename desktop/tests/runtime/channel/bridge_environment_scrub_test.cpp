// After a full start the connector-widget and browser-host variables are
// gone from the desktop's environment value and their values from the
// process's initial environment block (what /proc/<pid>/environ shows),
// without setenv or unsetenv.

#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "bridge_support.hpp"
#include "kelto_platform/process.hpp"
#include "runtime/channel/bridge/environment_scrub.hpp"

namespace kelto::runtime_control::testing {
namespace {

constexpr const char* kChildMarker = "KELTO_BRIDGE_SCRUB_CHILD";

std::string own_environ_block() {
  std::ifstream in("/proc/self/environ", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(BridgeEnvironmentScrub, Names) {
  for (auto name : {"KELTO_CONNECTOR_WIDGET_NATIVE_TOKEN", "kelto_connector_widget_x", "Kelto_Connector_Widget_",
                    "KELTO_ELECTRON_HOST_ENDPOINT", "KELTO_ELECTRON_HOST_TOKEN"}) {
    EXPECT_TRUE(environment_scrub::removed_after_full_start(name)) << name;
  }
  for (auto name : {"KELTO_CONNECTOR_WIDGET", "kelto_electron_host_token", "KELTO_ELECTRON_BROWSER_TOKEN",
                    "KELTO_ELECTRON_HOST_TOKEN_2"}) {
    EXPECT_FALSE(environment_scrub::removed_after_full_start(name)) << name;
  }
}

// Runs in a child started with the variables in its initial block: a full
// start there must leave no trace of their values.
TEST(BridgeEnvironmentScrub, InitialBlockOfAFullSession) {
  if (std::getenv(kChildMarker) != nullptr) {
    ASSERT_NE(own_environ_block().find("widget-secret-value"), std::string::npos);
    BridgeFixture fixture;
    fixture.env = std::make_shared<SharedEnvironment>(Environment::from_process());
    auto bridge = fixture.start("session-1", true);
    ASSERT_TRUE(bridge);
    const auto block = own_environ_block();
    for (auto value : {"host-secret-value", "host-endpoint-value", "widget-secret-value", "lower-widget-value"}) {
      EXPECT_EQ(block.find(value), std::string::npos) << value;
    }
    EXPECT_NE(block.find("KELTO_ELECTRON_BROWSER_TOKEN=kept-value"), std::string::npos);
    EXPECT_FALSE(fixture.env->get("KELTO_CONNECTOR_WIDGET_NATIVE_TOKEN"));
    EXPECT_EQ(fixture.env->get("KELTO_ELECTRON_BROWSER_TOKEN"), "kept-value");
    EXPECT_TRUE(bridge->stop());
    return;
  }
  platform::SpawnOptions child;
  child.program = std::filesystem::read_symlink("/proc/self/exe");
  child.args = {"--gtest_filter=BridgeEnvironmentScrub.InitialBlockOfAFullSession"};
  child.environment = Environment::from_entries({
      std::string(kChildMarker) + "=1",
      "KELTO_ELECTRON_HOST_TOKEN=host-secret-value",
      "KELTO_ELECTRON_HOST_ENDPOINT=host-endpoint-value",
      "KELTO_CONNECTOR_WIDGET_NATIVE_TOKEN=widget-secret-value",
      "kelto_connector_widget_extra=lower-widget-value",
      "KELTO_ELECTRON_BROWSER_TOKEN=kept-value",
  });
  if (const char* path = std::getenv("PATH")) child.environment.set("PATH", path);
  child.stdout_mode = platform::Stdio::null;
  auto spawned = platform::spawn(child);
  ASSERT_TRUE(spawned) << spawned.error();
  int status = 0;
  ASSERT_EQ(::waitpid(spawned->pid, &status, 0), spawned->pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace kelto::runtime_control::testing
