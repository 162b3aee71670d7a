// The native credential commands through the command table of a desktop on
// the headless shell, over a real broker whose session lives in the
// stand-in secret store: the enroll command's entry window and its
// answers, and the reveal command, which on Linux stops at the
// device-owner prompt.

#include "main/commands/credential_commands.hpp"

#include <gtest/gtest.h>

#include "harness.hpp"
#include "main/integration/runtime.hpp"
#include "main/integration/unavailable_subsystems.hpp"
#include "runtime/credentials/enrollment/broker_enrollment.hpp"
#include "saved_login_fixture.hpp"

namespace kelto::test {
namespace {

namespace cred = credentials;
using cred::testing::login_record;
using cred::testing::record_owner;

// The runtime controller of a running session, as far as the commands
// reach it.
class SessionController final : public RuntimeController {
 public:
  explicit SessionController(std::shared_ptr<cred::CredentialBroker> broker) : broker_(std::move(broker)) {}
  Status set_app_handle(std::weak_ptr<shell::Shell>) override { return ok(); }
  Result<std::shared_ptr<SpeechManager>> speech_manager() override { return fail("speech_capture_owner_unavailable"); }
  Status stop(std::chrono::seconds) override { return ok(); }
  Result<bool> shutdown(std::chrono::seconds) override { return false; }
  Result<std::shared_ptr<cred::CredentialBroker>> credential_broker() override { return broker_; }

 private:
  std::shared_ptr<cred::CredentialBroker> broker_;
};

class CredentialCommands : public cred::testing::SavedLoginBroker {
 protected:
  void SetUp() override {
    SavedLoginBroker::SetUp();
    harness_ = std::make_unique<Harness>();
    harness_->shell().states().get<RuntimeControllerState>()->controller =
        std::make_shared<SessionController>(broker);
  }
  void TearDown() override { harness_.reset(); }

  shell::HeadlessShell::Answer call(std::string_view command, std::string_view ticket) {
    return harness_->call("main", command, object({{"ticket", json::Value(std::string(ticket))}}));
  }
  std::string prepare_enrollment() {
    const cred::Destination website{
        cred::WebsiteDestination{"https://example.com", "in_app:profile-1", "flow-1", "/login"}};
    return broker->prepare_enrollment(record_owner(), website, "Work mail").value();
  }

  std::unique_ptr<Harness> harness_;
};

TEST_F(CredentialCommands, EnrollAnswersTheSummaryNullOrTheReason) {
  auto& shell = harness_->shell();
  const std::string typed = prepare_enrollment();
  shell.script_credential_entry({{shell::TypedDetails{SecretString("alice@example.com"), SecretString("pw 1")}}});
  auto saved = call("enroll_saved_login_command", typed);
  ASSERT_TRUE(saved.ok) << saved.body;
  auto summary = parse(saved.body);
  ASSERT_TRUE(summary.find("accountRef") && summary.find("version"));
  EXPECT_EQ(summary.find("version")->as_unsigned(), 1u);
  EXPECT_EQ(summary.find("accountLabel")->as_string(), "Work mail");
  EXPECT_EQ(stored(summary.find("accountRef")->as_string()).data.password.reveal(), "pw 1");
  EXPECT_EQ(saved.body.find("pw 1"), std::string::npos);

  // Closed without details: null, and the ticket is gone either way.
  const std::string closed = prepare_enrollment();
  shell.script_credential_entry({});
  EXPECT_EQ(call("enroll_saved_login_command", closed).body, "null");
  EXPECT_EQ(call("enroll_saved_login_command", closed).body, "\"credential_enrollment_expired\"");

  struct Case {
    std::string ticket;
    const char* answer;
  };
  const Case cases[] = {
      {"a ticket", "\"credential_request_invalid\""},
      {std::string(257, 'a'), "\"credential_request_invalid\""},
      {"", "\"credential_request_invalid\""},
      {"ab-c.d:e_F9", "\"credential_enrollment_expired\""},
  };
  for (const auto& c : cases) {
    auto answer = call("enroll_saved_login_command", c.ticket);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.body, c.answer) << c.ticket;
  }
}

TEST_F(CredentialCommands, RevealOnLinuxStopsAtTheDeviceOwnerPrompt) {
  save(login_record(), 0);
  const std::string ticket = broker->prepare_protected_action(record_owner(), cred::testing::kRecordId, 1,
                                                              cred::DeviceAction::reveal_password)
                                 .value();
  auto answer = call("reveal_saved_login_command", ticket);
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.body, "\"credential_device_auth_unavailable\"");
  EXPECT_EQ(call("reveal_saved_login_command", ticket).body, "\"credential_device_auth_expired\"") << "taken once";
  EXPECT_TRUE(harness_->shell().credential_windows().empty());
}

TEST_F(CredentialCommands, OnlyTheMainWindowAndARunningSessionReachTheBroker) {
  save(login_record(), 0);
  const std::string ticket = broker->prepare_protected_action(record_owner(), cred::testing::kRecordId, 1,
                                                              cred::DeviceAction::reveal_password)
                                 .value();
  const credential_commands::BrokerSource source = [this]() -> Result<std::shared_ptr<cred::CredentialBroker>> {
    return broker;
  };
  const credential_commands::NativeParts parts;
  EXPECT_EQ(credential_commands::reveal_saved_login("chat-1", ticket, source, parts).body,
            "\"credential_entry_window_invalid\"");
  EXPECT_EQ(credential_commands::enroll_saved_login("chat-1", prepare_enrollment(), source, parts).body,
            "\"credential_entry_window_invalid\"");
  EXPECT_EQ((*broker->state().lock("poisoned"))->protected_actions.size(), 1u) << "the ticket was not touched";

  harness_->shell().states().get<RuntimeControllerState>()->controller =
      std::make_shared<Unavailable<RuntimeController>>();
  EXPECT_EQ(call("reveal_saved_login_command", ticket).body, "\"credential_owner_unavailable\"");
  EXPECT_EQ(call("enroll_saved_login_command", "x").body, "\"credential_owner_unavailable\"");
}

}  // namespace
}  // namespace kelto::test
