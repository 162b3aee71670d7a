// The supervisor as a session of the real control bridge holds it: the
// session's own endpoints, authority, person keys and environment reach the
// backend, the launch the bridge records reaches the next backend start, and
// the bridge's stop stops every service.

#include <gtest/gtest.h>

#include "bridge_support.hpp"
#include "managed_support.hpp"

namespace kelto::runtime_control::managed {
namespace {

using runtime_control::testing::kind_of;
using runtime_control::testing::reason_of;

// Counts the launches handed to the model preparation's source reader.
class CountingPreparation final : public Unavailable<ModelPreparationService> {
 public:
  int sources = 0;
  Result<std::shared_ptr<AppPythonSource>> app_python_source_for_launch(
      const runtime::controller::RuntimeLaunchSpec&) override {
    ++sources;
    return fail("managed_worker_source_unavailable");
  }
};

std::uint16_t port_of(std::string_view endpoint) {
  return static_cast<std::uint16_t>(std::stoi(std::string(endpoint.substr(endpoint.rfind(':') + 1))));
}

TEST(ManagedBridge, ASessionOfTheRealBridge) {
  runtime_control::testing::BridgeFixture fixture;
  auto preparation = std::make_shared<CountingPreparation>();
  ManagedConfig config;
  config.supervisor_executable = testing::kSupervisorHost;
  config.logs_directory = fixture.dir / "logs";
  std::filesystem::create_directories(*config.logs_directory);
  ManagedPorts ports;
  ports.model_preparation = preparation;
  fixture.factories.families = families_with_managed_supervisor(config, ports);
  auto bridge = fixture.start("session-1", true, true);
  ASSERT_TRUE(bridge) << bridge.error();
  auto& inner = *bridge->inner();
  auto supervisor = std::dynamic_pointer_cast<ManagedSupervisor>(inner.services.managed);
  ASSERT_TRUE(supervisor);

  // A packaged launch waits for the backend's start.
  runtime::controller::RuntimeLaunchSpec launch;
  launch.program = "/bin/sh";
  launch.session_id = "session-1";
  launch.packaged = true;
  bridge->configure_script_runtime(launch);

  auto call = [&](std::string_view operation, std::string members) {
    std::string text = R"({"auth_token":")" + std::string(inner.tokens.control.reveal()) +
                       R"(","session_id":"session-1","operation":")" + std::string(operation) + "\"," + members + "}";
    return json::parse(kelto::testing::round_trip(port_of(inner.control_endpoint), text)).value_or(json::Value{});
  };
  const auto report = fixture.dir / "backend.report";
  testing::Start backend{.args = {"--report", report.string(), "--stay"},
                         .endpoint = testing::endpoint_of(testing::free_port()),
                         .log_path = (*config.logs_directory / "backend.log").string()};
  auto accepted = call("start_backend", backend.members());
  ASSERT_EQ(kind_of(accepted), "accepted") << json::write(accepted);
  EXPECT_EQ(preparation->sources, 1);
  ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(report); }));
  const std::string text = testing::read_file(report);
  auto env = testing::reported_environment(text);
  auto handed = json::parse(testing::reported_stdin(text));
  ASSERT_TRUE(handed);
  EXPECT_EQ(env["HOME"], fixture.dir.path().string());
  EXPECT_EQ(env["KELTO_RUNTIME_VAULT_BOOTSTRAP_ENDPOINT"], bridge->bootstrap_endpoint());
  EXPECT_TRUE(env["KELTO_PERSON_PROOF_PUBLIC_KEYS"].find(inner.person_audience) != std::string::npos);
  EXPECT_EQ(handed->find("KELTO_BACKEND_GATEWAY_AUTHORITY")->as_string(), inner.backend_gateway_authority.reveal());

  // No connector-widget hand-off was issued to this session.
  testing::Start widget = backend;
  widget.endpoint = testing::endpoint_of(testing::free_port());
  widget.extra = R"("secret_env":{"KELTO_CONNECTOR_WIDGET_NATIVE_ENDPOINT":"127.0.0.1:1","KELTO_CONNECTOR_WIDGET_NATIVE_TOKEN":"t"})";
  EXPECT_EQ(reason_of(call("start_backend", widget.members())), "managed_backend_environment_invalid");

  const auto pid = static_cast<pid_t>(*accepted.find("pid")->to_u64());
  ASSERT_TRUE(bridge->stop());
  auto stat = platform::read_process_stat(pid);
  EXPECT_TRUE(!stat || stat->zombie());
}

}  // namespace
}  // namespace kelto::runtime_control::managed
