#include "runtime/controller/runtime_launch.hpp"

#include <gtest/gtest.h>

#include "runtime/controller/session_identity.hpp"

namespace kelto::runtime::controller {
namespace {

std::string value_of(const platform::SpawnOptions& command, std::string_view name) {
  auto value = command.environment.get(name);
  return value ? std::string(*value) : std::string("<unset>");
}

TEST(RuntimeLaunchSpec, PackagedScriptRunsTheScriptFromItsFolder) {
  auto spec = RuntimeLaunchSpec::packaged_script("/res/bootstrap/launch_kelto.sh", "kelto-packaged-x");
  ASSERT_TRUE(spec);
  EXPECT_EQ(spec->program, "/bin/sh");
  EXPECT_EQ(spec->args, std::vector<std::string>{"/res/bootstrap/launch_kelto.sh"});
  EXPECT_EQ(spec->cwd, std::filesystem::path("/res/bootstrap"));
  EXPECT_TRUE(spec->packaged);
  EXPECT_TRUE(spec->env.empty());
  EXPECT_EQ(RuntimeLaunchSpec::packaged_script("", "x").error(), "packaged_runtime_launcher_missing");
}

TEST(RuntimeLaunchSpec, BindDataRootLeavesOneOfEachAtTheEnd) {
  RuntimeLaunchSpec spec;
  spec.env = {{"KELTO_HOME", "/a"}, {"X", "1"}, {"KELTO_DATA_ROOT", "/b"}, {"KELTO_HOME", "/c"}};
  spec.bind_data_root("/root");
  EnvPairs expected{{"X", "1"}, {"KELTO_HOME", "/root"}, {"KELTO_DATA_ROOT", "/root"}};
  EXPECT_EQ(spec.env, expected);
  spec.bind_data_root(std::string("/data/\xff"));
  EXPECT_EQ(spec.env.back().second, "/data/\xEF\xBF\xBD");
}

TEST(RuntimeLaunchSpec, CommandSetsTheFixedVariablesThenTheLaunchEnvironment) {
  RuntimeLaunchSpec spec;
  spec.program = "/bin/true";
  spec.args = {"a", "b"};
  spec.session_id = "kelto-packaged-0123";
  spec.packaged = true;
  spec.env = {{"KELTO_RUNTIME_MODE", "x"}, {"PYTHONDONTWRITEBYTECODE", "0"}, {"EXTRA", "1"},
              {"EXTRA", "2"}};
  auto desktop = Environment::from_entries({"HOME=/home/u", "KELTO_RUNTIME_OWNER=spoofed"});
  auto command = spec.command(desktop);
  EXPECT_EQ(command.program, "/bin/true");
  EXPECT_EQ(command.args, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(command.new_process_group);
  EXPECT_EQ(command.stdin_mode, platform::Stdio::null);
  EXPECT_EQ(command.stdout_mode, platform::Stdio::inherit);
  EXPECT_EQ(value_of(command, "HOME"), "/home/u");
  EXPECT_EQ(value_of(command, "KELTO_RUNTIME_OWNER"), kRuntimeOwnerLabel);
  EXPECT_EQ(value_of(command, "KELTO_NATIVE_RUNTIME_PROCESS_GROUP"), "1");
  EXPECT_EQ(value_of(command, "KELTO_RUNTIME_MODE"), "x");
  EXPECT_EQ(value_of(command, "KELTO_RUNTIME_SESSION_ID"), "kelto-packaged-0123");
  EXPECT_EQ(value_of(command, "KELTO_APP_VERSION"), "1.0.5");
  EXPECT_EQ(value_of(command, "KELTO_RUNTIME_PROTOCOL_VERSION"), "1");
  EXPECT_EQ(value_of(command, "KELTO_PACKAGED_RUNTIME_SESSION_ID"), "kelto-packaged-0123");
  EXPECT_EQ(value_of(command, "KELTO_PACKAGED_APP"), "1");
  EXPECT_EQ(value_of(command, "PYTHONDONTWRITEBYTECODE"), "1");
  EXPECT_EQ(value_of(command, "EXTRA"), "2");
}

TEST(RuntimeLaunchSpec, SourceLaunchSetsNoPackagedVariables) {
  RuntimeLaunchSpec spec;
  spec.program = "/bin/true";
  spec.session_id = "kelto-source-1";
  auto command = spec.command(Environment{});
  EXPECT_EQ(value_of(command, "KELTO_RUNTIME_MODE"), "source");
  EXPECT_EQ(value_of(command, "KELTO_PACKAGED_RUNTIME_SESSION_ID"), "<unset>");
  EXPECT_EQ(value_of(command, "KELTO_PACKAGED_APP"), "<unset>");
}

TEST(RuntimeLaunchSpec, ProtocolStdoutOnlyForExactlyOne) {
  struct Case {
    const char* value;
    bool discarded;
  };
  for (auto c : {Case{"1", true}, Case{"1 ", false}, Case{"true", false}}) {
    SCOPED_TRACE(c.value);
    RuntimeLaunchSpec spec;
    spec.program = "/bin/true";
    auto command =
        spec.command(Environment::from_entries({std::string("KELTO_DESKTOP_CORE_PROTOCOL_STDOUT=") + c.value}));
    EXPECT_EQ(command.stdout_mode, c.discarded ? platform::Stdio::null : platform::Stdio::inherit);
    EXPECT_EQ(command.environment.contains("KELTO_DESKTOP_CORE_PROTOCOL_STDOUT"), !c.discarded);
  }
}

TEST(RuntimeLaunchSpec, LookupsTakeFirstOrLastPair) {
  RuntimeLaunchSpec spec;
  spec.env = {{"A", "1"}, {"B", "2"}, {"A", "3"}};
  EXPECT_EQ(spec.first("A"), "1");
  EXPECT_EQ(spec.last("A"), "3");
  EXPECT_EQ(spec.first_of({"B", "A"}), "1");
  EXPECT_FALSE(spec.first("C"));
}

TEST(SessionIdentity, GeneratedIdentifiersFollowTheGrammarAndDiffer) {
  auto a = generated_session_id(Environment{}, true);
  auto b = generated_session_id(Environment{}, true);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->size(), 47u);
  EXPECT_TRUE(a->starts_with("kelto-packaged-"));
  EXPECT_TRUE(is_valid_session_id(true, *a));
  EXPECT_FALSE(is_valid_session_id(false, *a));
  std::string upper = *a;
  upper.back() = 'A';
  EXPECT_FALSE(is_valid_session_id(true, upper));
  EXPECT_FALSE(is_valid_session_id(true, a->substr(0, 46)));
  EXPECT_TRUE(is_valid_session_id(false, "kelto-source-0123456789abcdef0123456789abcdef"));
}

}  // namespace
}  // namespace kelto::runtime::controller
