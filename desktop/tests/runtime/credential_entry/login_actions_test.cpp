// The saved-login actions through the entry with a real broker on the
// stand-in secret store: the status overview with the browser manager's and
// the surfaces' answers scripted, the eligible accounts and the tickets by
// surface, the bulk deletion's checks and its per-account results, the
// edits' replies, and one status request over a real loopback connection.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "harness/control_harness.hpp"
#include "kelto_test_support/loopback_client.hpp"
#include "main/integration/session_root/session_credentials.hpp"
#include "runtime/channel/bridge_inner.hpp"
#include "runtime/channel/families/credential_management/entry/routes.hpp"
#include "saved_login_fixture.hpp"

namespace kelto::runtime_control::management {
namespace {

using credentials::AccountSummary;
using credentials::DestinationSummary;
using credentials::testing::kRecordId;
using credentials::testing::login_record;
using credentials::testing::record_owner;

// The browser manager's two answers, as the test sets them.
class ScriptedBrowser final : public BrowserProcessManager {
 public:
  Status initialize_credential_history(const std::filesystem::path&) override { return ok(); }
  Status shutdown() override { return ok(); }
  Result<bool> credential_browser_recovery_pending(const CredentialOwner&) override { return recovery; }
  Result<bool> credential_scripted_profile(std::string_view profile_id) override {
    profile_questions.emplace_back(profile_id);
    return scripted;
  }
  Result<bool> recovery = false;
  Result<bool> scripted = false;
  std::vector<std::string> profile_questions;
};

DestinationSummary destination(std::string label) {
  return DestinationSummary{.destination_ref = std::string(64, 'd'), .label = std::move(label), .kind = "website",
                            .can_sign_in = true, .can_change_password = false};
}

// Each surface's lists and tickets as the test sets them; every call is
// written down as "<operation> <argument>".
class ScriptedSurfaces final : public DestinationSurfaces {
 public:
  Destinations list_browser_destinations(const Owner&, std::string_view, BrowserProcessManager&) override {
    return note("list in_app", "", lists["in_app"]);
  }
  Destinations list_chrome_destinations(const Owner&, std::string_view) override {
    return note("list chrome", "", lists["chrome"]);
  }
  Destinations list_native_destinations(const Owner&, std::string_view) override {
    return note("list native_app", "", lists["native_app"]);
  }
  AccountList eligible_browser_accounts(const Owner&, std::string_view, std::string_view ref,
                                        BrowserProcessManager&) override {
    return note("accounts in_app", ref, accounts);
  }
  AccountList eligible_chrome_accounts(const Owner&, std::string_view, std::string_view ref) override {
    return note("accounts chrome", ref, accounts);
  }
  AccountList eligible_native_accounts(const Owner&, std::string_view, std::string_view ref) override {
    return note("accounts native_app", ref, accounts);
  }
  bool is_native_destination(const Owner&, std::string_view ref) override { return ref == "native"; }
  bool has_chrome_destination(std::string_view ref) override { return ref == "chrome" || ref == "native"; }
  Result<std::string> prepare_native_enrollment(const Owner&, std::string_view, std::string_view label) override {
    return note("enroll native_app", label, ticket);
  }
  Result<std::string> prepare_chrome_enrollment(const Owner&, std::string_view, std::string_view label) override {
    return note("enroll chrome", label, ticket);
  }
  Result<std::string> prepare_browser_enrollment(const Owner&, std::string_view, std::string_view label,
                                                 BrowserProcessManager&) override {
    return note("enroll in_app", label, ticket);
  }
  Result<std::string> prepare_native_rebind(const Owner&, std::string_view account, std::uint64_t,
                                            std::string_view) override {
    return note("rebind native_app", account, ticket);
  }
  Result<std::string> prepare_chrome_rebind(const Owner&, std::string_view account, std::uint64_t,
                                            std::string_view) override {
    return note("rebind chrome", account, ticket);
  }
  Result<std::string> prepare_browser_rebind(const Owner&, std::string_view account, std::uint64_t,
                                             std::string_view, BrowserProcessManager&) override {
    return note("rebind in_app", account, ticket);
  }

  std::map<std::string, Destinations> lists;
  AccountList accounts = std::vector<AccountSummary>{};
  Result<std::string> ticket = std::string("ticket-1");
  std::vector<std::string> calls;

 private:
  template <class T>
  T note(std::string_view operation, std::string_view argument, const T& answer) {
    calls.push_back(std::string(operation) + (argument.empty() ? "" : " ") + std::string(argument));
    return answer;
  }
};

// A member that must be there.
const json::Value& at(const json::Value& object, std::string_view key) {
  const json::Value* found = object.find(key);
  EXPECT_NE(found, nullptr) << key;
  static const json::Value missing;
  return found ? *found : missing;
}

class LoginActions : public credentials::testing::SavedLoginBroker {
 public:
  void SetUp() override {
    SavedLoginBroker::SetUp();
    context.broker = broker;
    context.browser = browser;
    context.destinations = surfaces;
  }
  Outcome call(Request request) {
    return manage(context, std::move(request), std::make_shared<std::atomic<bool>>(false), -1);
  }
  static std::string text(const Outcome& outcome) { return outcome ? json::write(*outcome) : outcome.error().code(); }

  std::shared_ptr<ScriptedBrowser> browser = std::make_shared<ScriptedBrowser>();
  std::shared_ptr<ScriptedSurfaces> surfaces = std::make_shared<ScriptedSurfaces>();
  EntryContext context;
};

TEST_F(LoginActions, StatusListsAccountsAndNamesTheReasonThatComesFirst) {
  save(login_record(), 0);
  using Lists = std::map<std::string, DestinationSurfaces::Destinations>;
  const auto listed = [](const char* label) -> DestinationSurfaces::Destinations {
    return std::vector<DestinationSummary>{destination(label)};
  };
  const auto failed = [](const char* code) -> DestinationSurfaces::Destinations { return fail(code); };
  const DestinationSurfaces::Destinations none = std::vector<DestinationSummary>{};
  const Lists every_list_empty{{"in_app", none}, {"chrome", none}, {"native_app", none}};
  struct Case {
    const char* name;
    std::optional<std::string> chat;
    CredentialSurface surface;
    Lists lists;
    Result<bool> recovery;
    Result<bool> scripted;
    std::string reason;  // or the refusal's code, with `refused`
    std::vector<std::string> labels;
    bool refused = false;
  };
  const Result<bool> no = false;
  const Result<bool> yes = true;
  const Result<bool> broken = fail("browser_runtime_unavailable");
  const std::vector<Case> cases = {
      {"no chat, profile unknown", {}, CredentialSurface::all, every_list_empty, no, broken,
       "credential_browser_context_unqualified", {}},
      {"no chat, recovery unknown", {}, CredentialSurface::all, every_list_empty, broken, yes,
       "credential_browser_reset_unqualified", {}},
      {"no chat, recovery pending", {}, CredentialSurface::all, every_list_empty, yes, broken,
       "credential_browser_reset_pending", {}},
      {"no chat, scripted profile", {}, CredentialSurface::all, every_list_empty, no, yes,
       "credential_browser_scripted_profile", {}},
      {"no chat, clean profile", {}, CredentialSurface::native_app, every_list_empty, no, broken, "credential_ready",
       {}},
      {"all: an unqualified context outranks the first failure",
       "chat-1", CredentialSurface::all,
       {{"in_app", failed("credential_destination_invalid")},
        {"chrome", failed("credential_browser_context_unqualified")},
        {"native_app", failed("credential_native_unavailable")}},
       no, no, "credential_browser_context_unqualified", {}},
      {"all: the first failure when none is unqualified",
       "chat-1", CredentialSurface::all,
       {{"in_app", failed("credential_destination_invalid")},
        {"chrome", failed("credential_chrome_unavailable")},
        {"native_app", failed("credential_native_unavailable")}},
       no, no, "credential_destination_invalid", {}},
      {"all: one destination makes it ready",
       "chat-1", CredentialSurface::all,
       {{"in_app", failed("credential_browser_context_unqualified")}, {"chrome", none},
        {"native_app", listed("Mail app")}},
       no, broken, "credential_ready", {"Mail app"}},
      {"all: lists kept in surface order",
       "chat-1", CredentialSurface::all,
       {{"in_app", listed("Site")}, {"chrome", failed("credential_chrome_unavailable")},
        {"native_app", listed("Mail app")}},
       no, yes, "credential_ready", {"Site", "Mail app"}},
      {"all: nothing listed, no failure", "chat-1", CredentialSurface::all, every_list_empty, no, no,
       "credential_ready", {}},
      {"in_app: the profile checks always apply", "chat-1", CredentialSurface::in_app, {{"in_app", listed("Site")}},
       no, yes, "credential_browser_scripted_profile", {"Site"}},
      {"chrome: the profile is not asked", "chat-1", CredentialSurface::chrome, {{"chrome", none}}, no, broken,
       "credential_ready", {}},
      {"native_app: a failed list refuses", "chat-1", CredentialSurface::native_app,
       {{"native_app", failed("credential_native_unavailable")}}, no, no, "credential_native_unavailable", {}, true},
      {"in_app: a failed list refuses", "chat-1", CredentialSurface::in_app,
       {{"in_app", failed("credential_browser_context_unqualified")}}, no, no,
       "credential_browser_context_unqualified", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    surfaces->lists = c.lists;
    surfaces->calls.clear();
    browser->recovery = c.recovery;
    browser->scripted = c.scripted;
    browser->profile_questions.clear();
    auto outcome = call(LoginStatus{.owner = record_owner(), .chat_id = c.chat, .surface = c.surface});
    if (c.refused) {
      EXPECT_EQ(text(outcome), c.reason);
      continue;
    }
    ASSERT_TRUE(outcome) << outcome.error().code();
    const json::Value& reply = *outcome;
    EXPECT_EQ(at(reply, "reason_code").as_string(), c.reason);
    EXPECT_EQ(at(reply, "available").as_bool(), true);
    EXPECT_EQ(at(reply, "browser_recovery_pending").as_bool(), c.recovery && *c.recovery);
    ASSERT_EQ(at(reply, "accounts").as_array().size(), 1u);
    std::vector<std::string> labels;
    for (const auto& d : at(reply, "destinations").as_array()) labels.push_back(at(d, "label").as_string());
    EXPECT_EQ(labels, c.labels);
    const bool asks_profile = c.surface == CredentialSurface::all || c.surface == CredentialSurface::in_app;
    EXPECT_EQ(browser->profile_questions.size(), asks_profile ? 1u : 0u);
    if (!c.chat) {
      EXPECT_TRUE(surfaces->calls.empty());
    }
    if (c.chat && c.surface == CredentialSurface::all) {
      EXPECT_EQ(surfaces->calls, (std::vector<std::string>{"list in_app", "list chrome", "list native_app"}));
    }
  }

  // The whole reply, its keys sorted.
  browser->scripted = false;
  auto outcome = call(LoginStatus{.owner = record_owner(), .chat_id = {}, .surface = CredentialSurface::chrome});
  EXPECT_EQ(text(outcome),
            R"({"accounts":[{"accountLabel":"Work mail","accountRef":")" + kRecordId +
                R"(","destinationLabel":"https://example.com","enabled":true,"status":"ready","version":1}],)"
                R"("available":true,"browser_recovery_pending":false,"destinations":[],"reason_code":"credential_ready"})");
}

TEST_F(LoginActions, StatusWithoutASessionStillReportsAPendingRecovery) {
  auto idle = credentials::CredentialBroker::create(credentials::CredentialBrokerOptions{
      .runtime_session_id = "run-2", .session = clock.options(), .hooks = hooks});
  context.broker = idle;
  browser->recovery = true;
  auto outcome = call(LoginStatus{.owner = record_owner(), .chat_id = "chat-1", .surface = CredentialSurface::all});
  EXPECT_EQ(text(outcome), R"({"accounts":[],"available":false,"browser_recovery_pending":true,"destinations":[],)"
                           R"("reason_code":"credential_vault_session_unavailable"})");
  EXPECT_TRUE(surfaces->calls.empty());

  browser->recovery = fail("browser_runtime_unavailable");
  outcome = call(LoginStatus{.owner = record_owner(), .chat_id = {}, .surface = CredentialSurface::all});
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(at(*outcome, "browser_recovery_pending").as_bool());

  EXPECT_EQ(text(call(LoginStatus{.owner = CredentialOwner{" p", "a", "t", "w"}, .chat_id = {}, .surface = CredentialSurface::all})), "credential_owner_invalid");
}

TEST_F(LoginActions, AccountsAndTicketsGoToTheSurfaceTheyNameOrAreOf) {
  surfaces->accounts = std::vector<AccountSummary>{login_record().summary(3)};
  struct AccountsCase {
    CredentialSurface surface;
    std::string call;  // none: refused
  };
  const AccountsCase accounts[] = {
      {CredentialSurface::all, ""},
      {CredentialSurface::in_app, "accounts in_app dest-1"},
      {CredentialSurface::chrome, "accounts chrome dest-1"},
      {CredentialSurface::native_app, "accounts native_app dest-1"},
  };
  for (const auto& c : accounts) {
    SCOPED_TRACE(c.call);
    surfaces->calls.clear();
    auto outcome =
        call(Accounts{.owner = record_owner(), .chat_id = "chat-1", .destination_ref = "dest-1", .surface = c.surface});
    if (c.call.empty()) {
      EXPECT_EQ(text(outcome), "credential_surface_required");
      EXPECT_TRUE(surfaces->calls.empty());
      continue;
    }
    EXPECT_EQ(surfaces->calls, std::vector<std::string>{c.call});
    ASSERT_TRUE(outcome);
    ASSERT_EQ(outcome->as_object().size(), 1u);
    EXPECT_EQ(at(at(*outcome, "accounts").as_array().at(0), "version").as_unsigned(), 3u);
  }

  // Native first, then Chrome, else the in-app browser.
  struct TicketCase {
    std::string destination;
    std::string kind;
  };
  const TicketCase tickets[] = {{"native", "native_app"}, {"chrome", "chrome"}, {"site", "in_app"}};
  for (const auto& c : tickets) {
    SCOPED_TRACE(c.destination);
    surfaces->calls.clear();
    EXPECT_EQ(text(call(PrepareEnrollment{
                  .owner = record_owner(), .destination_ref = c.destination, .account_label = "Label"})),
              R"({"ticket":"ticket-1"})");
    Rebind rebind;
    rebind.owner = record_owner();
    rebind.account_ref = kRecordId;
    rebind.expected_version = 1;
    rebind.destination_ref = c.destination;
    EXPECT_EQ(text(call(rebind)), R"({"ticket":"ticket-1"})");
    EXPECT_EQ(surfaces->calls, (std::vector<std::string>{"enroll " + c.kind + " Label", "rebind " + c.kind + " " + kRecordId}));
  }
  surfaces->ticket = fail("credential_enrollment_busy");
  EXPECT_EQ(text(call(PrepareEnrollment{.owner = record_owner(), .destination_ref = "site", .account_label = "L"})),
            "credential_enrollment_busy");
}

TEST_F(LoginActions, BulkDeletionRefusesABadListAsAWhole) {
  save(login_record(), 0);
  const auto selection = [](std::string ref, std::uint64_t version = 1) {
    return AccountSelection{.account_ref = std::move(ref), .expected_version = version};
  };
  const std::string other = std::string(63, 'e') + "5";
  std::vector<AccountSelection> too_many;
  for (int i = 0; i < 1001; ++i) {
    std::string ref = std::string(60, 'a') + std::to_string(1000 + i);
    too_many.push_back(selection(ref));
  }
  std::string upper = kRecordId;
  upper[0] = 'A';
  struct Case {
    const char* name;
    CredentialOwner owner;
    std::vector<AccountSelection> accounts;
    const char* code;
  };
  const Case cases[] = {
      {"empty", record_owner(), {}, "credential_request_invalid"},
      {"1,001 selections", record_owner(), too_many, "credential_request_invalid"},
      {"upper-case hex", record_owner(), {selection(kRecordId), selection(upper)}, "credential_request_invalid"},
      {"63 characters", record_owner(), {selection(kRecordId), selection(kRecordId.substr(1))},
       "credential_request_invalid"},
      {"65 characters", record_owner(), {selection(kRecordId), selection(kRecordId + "0")},
       "credential_request_invalid"},
      {"version 0", record_owner(), {selection(kRecordId), selection(other, 0)}, "credential_request_invalid"},
      {"the same account twice", record_owner(), {selection(kRecordId), selection(other), selection(kRecordId, 2)},
       "credential_request_invalid"},
      {"bad owner", CredentialOwner{" p", "a", "t", "w"}, {selection(kRecordId)}, "credential_owner_invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text(call(DeleteAccounts{.owner = c.owner, .accounts = c.accounts})), c.code);
  }
  EXPECT_EQ(stored(kRecordId).version, 1u) << "nothing was deleted";
  // A thousand selections pass the check.
  too_many.pop_back();
  auto outcome = call(DeleteAccounts{.owner = record_owner(), .accounts = too_many});
  ASSERT_TRUE(outcome) << outcome.error().code();
  EXPECT_EQ(at(*outcome, "results").as_array().size(), 1000u);
}

TEST_F(LoginActions, BulkDeletionAnswersForEachAccountInOrder) {
  const std::string first = std::string(63, 'a') + "7";
  const std::string second = std::string(63, 'b') + "8";
  const std::string third = std::string(63, 'c') + "9";
  save(login_record(first), 0);
  save(login_record(second), 0);
  save(login_record(third), 0);
  // A later revocation of the second is recorded, so a deletion at the
  // version the runtime saw is refused before anything is journaled.
  ASSERT_TRUE(broker->change_account_lifecycle(record_owner(), second, 7, credentials::lifecycle::Action::revoke));
  auto outcome = call(DeleteAccounts{.owner = record_owner(), .accounts = {{first, 1}, {second, 1}, {third, 1}}});
  ASSERT_TRUE(outcome) << outcome.error().code();
  const auto& results = at(*outcome, "results").as_array();
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(json::write(results[1]),
            R"({"accountRef":")" + second + R"(","expectedVersion":1,"reasonCode":"credential_revocation_pending"})");
  for (std::size_t i : {0u, 2u}) {
    const json::Value& result = results[i];
    EXPECT_EQ(at(result, "accountRef").as_string(), i == 0 ? first : third);
    ASSERT_NE(result.find("receipt"), nullptr) << json::write(result);
    EXPECT_EQ(result.find("reasonCode"), nullptr);
    EXPECT_EQ(at(at(result, "receipt"), "accountRef").as_string(), i == 0 ? first : third);
  }
}

TEST_F(LoginActions, EditsAnswerWithTheSummaryOrAPendingTicket) {
  save(login_record(), 0);
  Rename rename;
  rename.owner = record_owner();
  rename.account_ref = kRecordId;
  rename.expected_version = 1;
  rename.account_label = "Home mail";
  EXPECT_EQ(text(call(rename)), R"({"accountLabel":"Home mail","accountRef":")" + kRecordId +
                                    R"(","destinationLabel":"https://example.com","enabled":true,"status":"ready",)"
                                    R"("version":2})");
  EXPECT_EQ(text(call(rename)), "credential_version_conflict");
  rename.account_label = "";
  EXPECT_EQ(text(call(rename)), "credential_label_invalid");

  Update update;
  update.owner = record_owner();
  update.account_ref = kRecordId;
  update.expected_version = 2;
  auto ticket = call(update);
  ASSERT_TRUE(ticket) << ticket.error().code();
  ASSERT_EQ(ticket->as_object().size(), 1u);
  auto prompt = broker->enrollment_prompt(at(*ticket, "ticket").as_string());
  ASSERT_TRUE(prompt);
  EXPECT_EQ(prompt->mode, credentials::EntryMode::update_login);
  update.expected_version = 1;
  EXPECT_EQ(text(call(update)), "credential_version_conflict");
}

// The session root's entry over the session's own broker: the admitted line,
// then the listing. Neither the browser manager nor the destination surfaces
// exist yet, so the reason is the browser recovery's.
TEST_F(LoginActions, StatusOverALoopbackConnection) {
  save(login_record(), 0);
  testing::ControlSession session({.configure = [&](BridgeInner& bridge) {
    bridge.session.credentials = composition_root::session_credential_broker(broker);
  }});
  const std::string owner =
      R"({"profile_id":"profile-1","account_id":"account-1","tenant_id":"tenant-1","workspace_id":"workspace-1"})";
  kelto::testing::LoopbackConnection connection(session.port(Lane::runtime_control));
  connection.send(session.request(session.bridge().tokens.policy.reveal(), "credential_management",
                                  R"("request":{"action":"status","owner":)" + owner + R"(,"chat_id":"chat-1"})") +
                  "\n");
  EXPECT_EQ(connection.read_line(), R"({"kind":"credential_management_admitted"})");
  auto line = connection.read_line();
  ASSERT_TRUE(line);
  auto answer = json::parse(*line);
  ASSERT_TRUE(answer) << *line;
  const json::Value& result = at(*answer, "result");
  EXPECT_EQ(at(result, "reason_code").as_string(), "credential_browser_reset_unqualified");
  EXPECT_TRUE(at(result, "available").as_bool());
  ASSERT_EQ(at(result, "accounts").as_array().size(), 1u);
  EXPECT_EQ(at(at(result, "accounts").as_array()[0], "accountRef").as_string(), kRecordId);
}

}  // namespace
}  // namespace kelto::runtime_control::management
