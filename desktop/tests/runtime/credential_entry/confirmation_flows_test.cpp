#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "confirmation_fixture.hpp"
#include "harness/control_harness.hpp"
#include "kelto_test_support/loopback_client.hpp"
#include "runtime/channel/bridge_inner.hpp"
#include "runtime/channel/families/credential_management/entry/confirmation.hpp"
#include "runtime/channel/families/credential_management/entry/entry.hpp"
#include "runtime/channel/families/credential_management/handler.hpp"
#include "saved_login_fixture.hpp"

namespace kelto::runtime_control::management {
namespace {

using namespace std::chrono_literals;
using credentials::testing::login_record;
using credentials::testing::record_owner;
using testing::confirmations;
using testing::DialogScript;
using testing::fresh_lifetime;
using testing::HeldWindows;
using testing::MainLoop;

constexpr char kCancelled[] = "credential_entry_cancelled";

// A broker whose logins are in the middle of a password rotation, so that
// deleting one, or purging the profile, stops for the person's
// confirmation.
class ConfirmationFlows : public credentials::testing::SavedLoginBroker {
 protected:
  // A rotating login under its own reference, at version 1.
  std::string rotating_login(char tag) {
    std::string reference = std::string(63, 'a') + tag;
    auto record = login_record(reference);
    record.rotation = credentials::testing::rotation();
    EXPECT_EQ(save(record, 0), 1u);
    return reference;
  }
  // The stored version, or nothing once the login is gone.
  std::optional<std::uint64_t> stored_version(std::string_view reference) {
    return with_session([&](credentials::vault::VaultSession& session) -> std::optional<std::uint64_t> {
      auto read = credentials::records::read(session, record_owner(), reference);
      return read ? std::optional<std::uint64_t>(read->version) : std::nullopt;
    });
  }
  bool fenced(std::string_view reference) {
    const auto path = credentials::records::path(record_owner(), reference).value();
    return (*broker->state().lock("poisoned"))->revoked_paths.contains(path);
  }
  bool purging() {
    return !(*broker->state().lock("poisoned"))->journals->profile_purges().intents().empty();
  }
  EntryContext context(MainLoop& loop, std::shared_ptr<HeldWindows> windows, ConfirmationLimits limits) {
    EntryContext entry;
    entry.broker = broker;
    entry.confirmations = confirmations(loop, std::move(windows), limits);
    return entry;
  }
};

constexpr ConfirmationLimits kPatient{.wait = 10s, .poll = 10ms};

TEST_F(ConfirmationFlows, DeletionStoppedForTheForgetRotationQuestion) {
  struct Case {
    const char* name;
    DialogScript dialog;
    ConfirmationLimits limits;
    const char* status;  // of the receipt; nullptr: refused with kCancelled
    bool kept;           // the login is still stored, enabled, unfenced
  };
  const Case cases[] = {
      {"yes", {.answer = true}, kPatient, "deleted", false},
      {"no", {.answer = false}, kPatient, "deletion_cancelled", true},
      // The answer arrives while the wait sleeps past its deadline: it is
      // discarded and the pending deletion undone.
      {"yes after the deadline", {.answer = true, .answer_after = 150ms}, {.wait = 50ms, .poll = 2s}, nullptr, true},
      // Nobody answers: the wait gives up, and its flag closes the dialog.
      {"no answer by the deadline", {.answer = true, .answer_after = std::nullopt}, {.wait = 100ms, .poll = 10ms},
       nullptr, true},
  };
  char tag = '1';
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reference = rotating_login(tag++);
    auto windows = std::make_shared<HeldWindows>(c.dialog);
    auto lifetime = fresh_lifetime();
    Result<credentials::lifecycle::LifecycleReceipt> got = fail("unset");
    {
      MainLoop loop;
      auto entry = context(loop, windows, c.limits);
      got = confirmation::delete_account(entry, record_owner(), reference, 1, lifetime);
      ASSERT_TRUE(windows->wait_closed());
    }
    ASSERT_EQ(windows->shown().size(), 1u);
    EXPECT_NE(windows->shown()[0].find("Work mail at https://example.com"), std::string::npos);
    if (c.status) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(got->status, c.status);
      EXPECT_FALSE(lifetime->load());
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().code(), kCancelled);
      EXPECT_TRUE(lifetime->load()) << "the request's other parts stop too";
      EXPECT_TRUE(windows->closed_by_flag() || c.dialog.answer_after);
    }
    EXPECT_EQ(stored_version(reference), c.kept ? std::optional<std::uint64_t>(1) : std::nullopt);
    EXPECT_EQ(fenced(reference), !c.kept);
  }
}

TEST_F(ConfirmationFlows, DeletionWithoutRotationAsksNobody) {
  auto record = login_record();
  ASSERT_EQ(save(record, 0), 1u);
  MainLoop loop;
  auto windows = std::make_shared<HeldWindows>();
  auto entry = context(loop, windows, kPatient);
  auto got = confirmation::delete_account(entry, record_owner(), record.credential_id, 1, fresh_lifetime());
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->status, "deleted");
  EXPECT_TRUE(windows->shown().empty());
  // The broker's refusal comes back unchanged.
  auto nobody = record_owner();
  nobody.profile_id.clear();
  const auto refused = confirmation::delete_account(entry, nobody, rotating_login('9'), 1, fresh_lifetime());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "credential_owner_invalid");
  EXPECT_TRUE(windows->shown().empty());
}

TEST_F(ConfirmationFlows, PurgeStoppedForTheForgetRotationQuestion) {
  const auto reference = rotating_login('1');
  {
    // Unanswered: the purge is dropped, nothing of the profile deleted.
    MainLoop loop;
    auto windows = std::make_shared<HeldWindows>(DialogScript{.answer = true, .answer_after = std::nullopt});
    auto entry = context(loop, windows, {.wait = 100ms, .poll = 10ms});
    auto lifetime = fresh_lifetime();
    auto got = confirmation::purge_profile(entry, record_owner(), lifetime);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code(), kCancelled);
    ASSERT_TRUE(windows->wait_closed());
    EXPECT_TRUE(windows->closed_by_flag());
    EXPECT_NE(windows->shown().at(0).find(confirmation::kProfileLabel), std::string::npos);
    EXPECT_FALSE(purging());
    EXPECT_EQ(stored_version(reference), std::optional<std::uint64_t>(1));
  }
  MainLoop loop;
  auto entry = context(loop, std::make_shared<HeldWindows>(DialogScript{.answer = true}), kPatient);
  auto got = confirmation::purge_profile(entry, record_owner(), fresh_lifetime());
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->status, "credentials_deleted");
  EXPECT_FALSE(purging());
  EXPECT_EQ(stored_version(reference), std::nullopt);
}

// Real requests over the runtime lane, the entry on this broker.
TEST_F(ConfirmationFlows, ADeletionWaitingForThePersonEndsWithItsRequest) {
  std::string owner = R"({"profile_id":"profile-1","account_id":"account-1","tenant_id":"tenant-1",)"
                      R"("workspace_id":"workspace-1"})";
  struct Case {
    const char* name;
    bool second_connection;  // else the runtime closes the first
  };
  const Case cases[] = {{"the runtime closes its connection", false},
                        {"enrollments invalidated on another connection", true}};
  char tag = '1';
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reference = rotating_login(tag++);
    MainLoop loop;
    auto windows = std::make_shared<HeldWindows>(DialogScript{.answer = true, .answer_after = std::nullopt});
    auto entry = make_management_entry(context(loop, windows, kPatient));
    runtime_control::testing::ControlSession session(
        {.handlers = [&](FamilyHandlers& handlers) { handlers.credential_management = credential_management_handler(entry); }});
    const std::string policy(session.bridge().tokens.policy.reveal());
    const auto request = [&](std::string_view body) {
      return session.request(policy, "credential_management", std::string(R"("request":)") + std::string(body));
    };

    kelto::testing::LoopbackConnection waiting(session.port(Lane::runtime_control));
    waiting.send(request(R"({"action":"delete","owner":)" + owner + R"(,"account_ref":")" + reference +
                         R"(","expected_version":1})") +
                 "\n");
    EXPECT_EQ(waiting.read_line(), R"({"kind":"credential_management_admitted"})");
    ASSERT_TRUE(windows->wait_shown());
    if (c.second_connection) {
      kelto::testing::LoopbackConnection other(session.port(Lane::runtime_control));
      other.send(request(R"({"action":"invalidate_enrollment"})") + "\n");
      EXPECT_EQ(other.read_line(), R"({"kind":"credential_management_admitted"})");
      EXPECT_EQ(other.read_line(), R"({"kind":"credential_management","result":{"status":"cancelled"}})");
    } else {
      waiting.shutdown_write();
    }
    const auto last = waiting.read_line();
    ASSERT_TRUE(last);
    EXPECT_EQ(runtime_control::testing::reason_of(*json::parse(*last)), kCancelled);
    ASSERT_TRUE(windows->wait_closed());
    EXPECT_TRUE(windows->closed_by_flag());
    EXPECT_EQ(stored_version(reference), std::optional<std::uint64_t>(1));
    EXPECT_FALSE(fenced(reference));
  }
}

}  // namespace
}  // namespace kelto::runtime_control::management
