#include <gtest/gtest.h>

#include "harness/request_text.hpp"
#include "runtime/channel/families/local_tools/command_attestation/command_attestation.hpp"
#include "runtime/channel/families/terminal_secrets/terminal_secret_store.hpp"

namespace kelto::runtime_control {
namespace {

using namespace std::chrono_literals;

OneTimeTerminalSecret secret(std::string password) { return *OneTimeTerminalSecret::from_password(password); }

TEST(OneTimeTerminalSecret, PasswordRules) {
  struct Case {
    std::string password;
    bool ok;
  } cases[] = {{"hunter2", true}, {"  ", false}, {"", false}, {"a\tb", false}, {"a\x7f", false},
               {std::string(65535, 'p'), true}, {std::string(65536, 'p'), false}};
  for (auto c : cases) {
    auto made = OneTimeTerminalSecret::from_password(c.password);
    EXPECT_EQ(made.has_value(), c.ok) << c.password.size();
    EXPECT_TRUE(c.password.empty()) << "the password is wiped whatever happens";
    if (made) {
      EXPECT_EQ(made->reveal().back(), '\n');
    }
  }
}

TEST(TerminalSecretStore, ConsumedOnceAndOnlyByItsApproval) {
  TerminalSecretStore store;
  const auto t0 = TerminalSecretStore::Clock::now();
  store.insert("h1", "approval-1", secret("pw"), t0);
  EXPECT_EQ(store.consume("h1", "approval-1", t0)->reveal(), "pw\n");
  EXPECT_FALSE(store.consume("h1", "approval-1", t0));
  // A wrong approval burns the secret.
  store.insert("h2", "approval-2", secret("pw"), t0);
  EXPECT_FALSE(store.consume("h2", "approval-x", t0));
  EXPECT_FALSE(store.consume("h2", "approval-2", t0));
  // A newer secret for the same approval replaces the older one.
  store.insert("h3", "approval-3", secret("old"), t0);
  store.insert("h4", "approval-3", secret("new"), t0);
  EXPECT_FALSE(store.consume("h3", "approval-3", t0));
  EXPECT_EQ(store.consume("h4", "approval-3", t0)->reveal(), "new\n");
  // Sixty seconds after storing it is gone.
  store.insert("h5", "approval-5", secret("pw"), t0);
  EXPECT_FALSE(store.consume("h5", "approval-5", t0 + 60s));
  EXPECT_EQ(store.size(), 0u);
}

TEST(TerminalSecretStore, StoringForAnApprovalRequest) {
  std::atomic<bool> stopping{false};
  Guarded<TerminalSecretStore> secrets;
  const TerminalSecretsContext context{&stopping, &secrets};
  std::string password = "pw";
  auto handle = store_one_time_terminal_secret(context, "approval-1", password);
  ASSERT_TRUE(handle);
  EXPECT_EQ(handle->size(), 64u);
  EXPECT_TRUE(password.empty());
  std::string bad = "pw";
  EXPECT_EQ(store_one_time_terminal_secret(context, "bad\x01id", bad).error(), "terminal_elevation_secret_invalid");
  stopping.store(true);
  std::string late = "pw";
  EXPECT_EQ(store_one_time_terminal_secret(context, "approval-2", late).error(),
            "terminal_elevation_secret_unavailable");
  auto store = secrets.lock("x");
  EXPECT_EQ((*store)->consume(*handle, "approval-1", TerminalSecretStore::Clock::now())->reveal(), "pw\n");
}

class RecordingLaunch final : public TerminalLaunchServices {
 public:
  std::optional<std::string> revision = std::string(64, 'r');
  std::vector<std::string> remembered;
  std::optional<std::string> command_controls_owner_revision(std::string_view) override { return revision; }
  void remember_launch_resources(std::string_view key, const CommandResources&) override {
    remembered.emplace_back(key);
  }
};

class CommandAttestationTest : public ::testing::Test {
 protected:
  std::shared_ptr<RecordingLaunch> launch = std::make_shared<RecordingLaunch>();
  const CommandAttestationContext context{"session-1", launch};
  CommandAttestationBinding binding;

  void SetUp() override {
    binding.owner = {"p", "a", "t", "w"};
    binding.runtime_session_id = "session-1";
    binding.native_owner_revision = std::string(64, 'r');
    binding.terminal_generation = 3;
    binding.run_id = "run";
    binding.call_id = "call";
    binding.command_id = "cmd";
  }

  Result<command_attestation::LaunchRequest> start(std::string_view extra, std::string_view op = "terminal_start") {
    std::string members =
        R"("terminal_session_id":"ts","terminal_id":"tid","session_generation":3,"command_id":"cmd","command":"ls","tty":false,"login":false,"yield_time_ms":10,"shell":"/bin/sh")";
    members += extra;
    auto request = read_wire_request(testing::request_text("t", "session-1", op, members));
    EXPECT_TRUE(request) << members;
    return command_attestation::start_request(context, std::move(request->operation), binding);
  }
};

TEST_F(CommandAttestationTest, CurrentBindingNeedsSessionAndRevision) {
  EXPECT_TRUE(command_attestation::current_binding(context, binding));
  binding.native_owner_revision = std::string(64, 'o');
  EXPECT_FALSE(command_attestation::current_binding(context, binding));
  binding.native_owner_revision = std::string(64, 'r');
  binding.runtime_session_id = "session-2";
  EXPECT_FALSE(command_attestation::current_binding(context, binding));
  launch->revision.reset();
  binding.runtime_session_id = "session-1";
  EXPECT_FALSE(command_attestation::current_binding(context, binding));
}

TEST_F(CommandAttestationTest, CarriedStartMustMatchTheBinding) {
  const std::string ids = R"(,"run_id":"run","call_id":"call")";
  const std::string env = R"(,"user_environment":{"revision":"rev-1"})";
  struct Case {
    std::string extra;
    std::string reason;  // "" = accepted
  } cases[] = {
      {ids, ""},
      {ids + R"(,"agent_boundary":"secrets")", ""},
      {ids + R"(,"agent_boundary":"Inside")", "terminal_request_invalid"},
      {ids + R"(,"approval_request_id":"a")", "terminal_request_invalid"},
      {ids + R"(,"elevation_secret_handle":"h")", "terminal_request_invalid"},
      {R"(,"run_id":"run")", "terminal_request_invalid"},
      {R"(,"call_id":"call")", "terminal_request_invalid"},
      {ids + R"(,"command_owner":{"profile_id":"p","account_id":"a","tenant_id":"t","workspace_id":"x"})",
       "terminal_request_invalid"},
      {ids + R"(,"command_owner":{"profile_id":"p","account_id":"a","tenant_id":"t","workspace_id":"w"})", ""},
      {ids + R"(,"command_resources":{"memory_limit_percent":30})" + env, "terminal_user_environment_invalid"},
      {ids + R"(,"command_resources":{})", "terminal_user_environment_invalid"},
  };
  for (const auto& c : cases) {
    auto result = start(c.extra);
    EXPECT_EQ(result ? std::string() : result.error().code(), c.reason) << c.extra;
  }
  EXPECT_TRUE(launch->remembered.empty());
  auto accepted = start(ids + R"(,"command_resources":{"memory_limit_percent":50})" + env);
  ASSERT_TRUE(accepted);
  EXPECT_EQ(launch->remembered, std::vector<std::string>{"rev-1"});
  EXPECT_FALSE(accepted->start.call_id);
  // Limits of a request refused later are not kept for a launch.
  EXPECT_FALSE(start(R"(,"run_id":"other","call_id":"call","command_resources":{})" + env));
  EXPECT_EQ(launch->remembered.size(), 1u);
  EXPECT_EQ(start(ids, "terminal_status").error(), "terminal_request_invalid");
}

}  // namespace
}  // namespace kelto::runtime_control
