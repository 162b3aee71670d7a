#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "confirmation_fixture.hpp"
#include "kelto_test_support/temp_dir.hpp"
#include "runtime/channel/families/credential_management/entry/routes.hpp"
#include "saved_login_fixture.hpp"

namespace kelto::runtime_control::management {
namespace {

using namespace std::chrono_literals;
using credentials::testing::record_owner;
using testing::confirmations;
using testing::DialogScript;
using testing::fresh_lifetime;
using testing::HeldWindows;
using testing::MainLoop;

// The delivery side as the entry sees it: records which operation it was
// asked for and with what, and answers what the test set.
class RecordingSurfaces final : public SignInSurfaces {
 public:
  std::vector<std::string> calls;
  // The last `confirmed` an execution was handed.
  std::optional<bool> confirmed;
  std::optional<std::string> account_label;
  PreparedUseConfirmation use{.requires_confirmation = true, .account_label = "Work mail",
                              .destination_label = "example.com"};
  bool chrome_use = false;
  // Answers of the Google picker's page check, one per call; the last one
  // repeats.
  std::vector<bool> current = {true};

  Result<json::Value> dismiss_browser_scope(const CredentialOwner&, std::string_view, std::string_view) override {
    return called("dismiss_browser_scope");
  }
  Result<json::Value> browser_login_offer_with(const CredentialOwner&, std::string_view, std::string_view,
                                               const Browser&, bool save_and_fill) override {
    return called(save_and_fill ? "offer save_and_fill" : "offer");
  }
  Result<json::Value> decide_browser_login(const CredentialOwner&, std::string_view, std::string_view,
                                           std::string_view, std::string_view decision,
                                           const std::optional<std::string>& label, const CancelFlag&) override {
    account_label = label;
    return called("decide " + std::string(decision));
  }
  Result<json::Value> human_browser_entry(const CredentialOwner&, std::string_view, std::string_view,
                                          std::string_view, std::uint64_t, std::string_view, const CancelFlag&,
                                          const Browser&, bool) override {
    return called("human_browser_entry");
  }
  Result<PreparedGoogleConfirmation> prepare_google_account_confirmation(const CredentialOwner& owner,
                                                                         std::string_view chat_id,
                                                                         std::string_view tab_id,
                                                                         std::string_view offer_ref,
                                                                         const Browser&) override {
    calls.emplace_back("prepare_google_account_confirmation");
    return PreparedGoogleConfirmation{owner, std::string(chat_id), std::string(tab_id), std::string(offer_ref),
                                      "document-1"};
  }
  Result<credentials::GoogleAccountPicker> google_account_picker(const PreparedGoogleConfirmation&) override {
    return credentials::GoogleAccountPicker(
        {credentials::GoogleSavedAccount{std::string(64, 'a'), SecretString("alice@example.com"), 4}});
  }
  Result<bool> google_confirmation_current(const PreparedGoogleConfirmation&, const Browser&) override {
    std::lock_guard lock(mutex_);
    const bool answer = current.front();
    if (current.size() > 1) current.erase(current.begin());
    return answer;
  }
  Result<json::Value> complete_google_account_choice(const PreparedGoogleConfirmation&, std::string_view,
                                                     const credentials::GoogleAccountSelection& choice,
                                                     const CancelFlag&, const Browser&) override {
    return called("complete_google_account_choice " + choice.account_ref.value_or("typed"));
  }
  Result<UsePreparationSummary> prepare_saved_sign_in(const RunAccountPreparation& request,
                                                      const Browser&) override {
    return summary("prepare_saved_sign_in", request);
  }
  Result<UsePreparationSummary> prepare_chrome_sign_in(const RunAccountPreparation& request) override {
    return summary("prepare_chrome_sign_in", request);
  }
  Result<UsePreparationSummary> prepare_native_sign_in(const RunAccountPreparation& request) override {
    return summary("prepare_native_sign_in", request);
  }
  Result<PreparedUseConfirmation> prepared_use_confirmation(const CredentialOwner&, std::string_view,
                                                            std::string_view) override {
    return use;
  }
  Result<bool> has_chrome_use(std::string_view) override { return chrome_use; }
  Result<credentials::CredentialReceipt> execute_chrome_sign_in(const CredentialOwner&, std::string_view,
                                                                std::string_view, bool human) override {
    return receipt("execute_chrome_sign_in", human);
  }
  Result<credentials::CredentialReceipt> execute_saved_sign_in(const CredentialOwner&, std::string_view,
                                                               std::string_view, bool human,
                                                               const Browser&) override {
    return receipt("execute_saved_sign_in", human);
  }
  Result<BrowserResetReceipt> begin_browser_profile_reset(const CredentialOwner&, const Browser&) override {
    calls.emplace_back("begin_browser_profile_reset");
    return BrowserResetReceipt{"op-1", "reset_pending"};
  }
  Result<BrowserResetReceipt> complete_browser_profile_reset(const CredentialOwner&, std::string_view,
                                                             const Browser&) override {
    calls.emplace_back("complete_browser_profile_reset");
    return BrowserResetReceipt{"op-1", "reset_complete"};
  }

 private:
  json::Value called(std::string name) {
    calls.push_back(name);
    json::Value out = json::Object{};
    out.push("called", std::move(name));
    return out;
  }
  UsePreparationSummary summary(std::string name, const RunAccountPreparation& request) {
    calls.push_back(std::move(name));
    return UsePreparationSummary{"use-1", "Work mail", request.destination_ref, true, "consent"};
  }
  credentials::CredentialReceipt receipt(std::string name, bool human) {
    calls.push_back(std::move(name));
    confirmed = human;
    return credentials::CredentialReceipt{"op-2", "filled", "", "delivered"};
  }
  std::mutex mutex_;
};

// The runtime's run store with one live and one finished run of the owner.
void write_runs(const std::filesystem::path& root) {
  std::filesystem::create_directories(root / "runs");
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((root / "runs/lifecycle.sqlite3").c_str(), &db), SQLITE_OK);
  std::string sql =
      "CREATE TABLE run_records (run_id TEXT PRIMARY KEY, status TEXT NOT NULL, state_version INTEGER NOT NULL, "
      "payload_json TEXT NOT NULL);";
  for (const auto& [run, status] : {std::pair{"run-live", "running"}, std::pair{"run-done", "completed"}}) {
    sql += std::string("INSERT INTO run_records VALUES ('") + run + "','" + status + "',3,'{\"run_id\":\"" + run +
           "\",\"status\":\"" + status +
           "\",\"state_version\":3,\"profile_id\":\"profile-1\",\"account_id\":\"account-1\","
           "\"tenant_id\":\"tenant-1\",\"workspace_id\":\"workspace-1\",\"chat_id\":\"chat-1\"}');";
  }
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
}

class SignInActions : public credentials::testing::SavedLoginBroker {
 protected:
  void SetUp() override {
    SavedLoginBroker::SetUp();
    write_runs(runs.path());
    ASSERT_TRUE(broker->run_authority().bind_run_store(runs.path()));
  }
  EntryContext context(std::shared_ptr<HeldWindows> windows = std::make_shared<HeldWindows>()) {
    EntryContext entry;
    entry.broker = broker;
    entry.confirmations = confirmations(loop, std::move(windows));
    entry.sign_in = surfaces;
    return entry;
  }
  template <class Request>
  Outcome run_action(Request request, std::shared_ptr<HeldWindows> windows = std::make_shared<HeldWindows>()) {
    auto entry = context(std::move(windows));
    return run(entry, request, fresh_lifetime());
  }

  kelto::testing::TempDir runs;
  std::shared_ptr<RecordingSurfaces> surfaces = std::make_shared<RecordingSurfaces>();
  MainLoop loop;
};

std::string text_of(const Outcome& outcome) {
  return outcome ? json::write(*outcome) : "refused " + std::string(outcome.error().code());
}

PrepareSignIn preparation(std::string run_id, CredentialSurface surface) {
  PrepareSignIn request;
  request.owner = record_owner();
  request.chat_id = "chat-1";
  request.run_id = std::move(run_id);
  request.account_ref = std::string(64, 'a');
  request.expected_version = 1;
  request.destination_ref = "destination-1";
  request.surface = surface;
  return request;
}

TEST_F(SignInActions, PreparationChecksTheRunThenPicksTheSurface) {
  struct Case {
    const char* run_id;
    CredentialSurface surface;
    const char* reply;
    const char* call;  // "" none
  };
  const Case cases[] = {
      {"run-live", CredentialSurface::in_app,
       R"({"accountLabel":"Work mail","confirmationKind":"consent","destinationLabel":"destination-1",)"
       R"("requiresConfirmation":true,"useRef":"use-1"})",
       "prepare_saved_sign_in"},
      {"run-live", CredentialSurface::chrome, nullptr, "prepare_chrome_sign_in"},
      {"run-live", CredentialSurface::native_app, nullptr, "prepare_native_sign_in"},
      {"run-live", CredentialSurface::all, "refused credential_surface_required", ""},
      // Authority comes first, whatever the surface.
      {"run-done", CredentialSurface::in_app, "refused credential_run_inactive", ""},
      {"run-done", CredentialSurface::all, "refused credential_run_inactive", ""},
      {"run-unknown", CredentialSurface::chrome, "refused credential_run_authority_unavailable", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.run_id) + " " + c.call);
    surfaces->calls.clear();
    const auto got = run_action(preparation(c.run_id, c.surface));
    if (c.reply) {
      EXPECT_EQ(text_of(got), c.reply);
    }
    EXPECT_EQ(surfaces->calls, *c.call ? std::vector<std::string>{c.call} : std::vector<std::string>{});
  }
}

// A use that needs the person runs only after the desktop asked them; the
// runtime's flag only says whether it may ask.
TEST_F(SignInActions, ExecutionAsksThePersonWhenTheUseNeedsIt) {
  struct Case {
    const char* name;
    const char* run_id;
    bool requires_confirmation;
    bool human_confirmed;
    bool chrome;
    std::optional<bool> dialog;  // the person's answer; nothing: no dialog
    const char* outcome;         // the receipt's status, or "refused <code>"
    const char* executed;        // "" none
    bool confirmed;              // what the execution was handed
  };
  const Case cases[] = {
      {"no confirmation needed", "run-live", false, false, false, std::nullopt, "filled", "execute_saved_sign_in",
       false},
      {"no confirmation needed, runtime claims one", "run-live", false, true, false, std::nullopt, "filled",
       "execute_saved_sign_in", false},
      {"needed, runtime may not ask", "run-live", true, false, false, std::nullopt,
       "refused credential_authorization_required", "", false},
      {"needed, person allows", "run-live", true, true, false, true, "filled", "execute_saved_sign_in", true},
      {"needed, person declines", "run-live", true, true, false, false, "refused credential_entry_cancelled", "",
       false},
      {"chrome use, person allows", "run-live", true, true, true, true, "filled", "execute_chrome_sign_in", true},
      {"chrome use, run finished", "run-done", true, true, true, std::nullopt, "refused credential_run_inactive", "",
       false},
      {"saved use, run finished", "run-done", false, false, false, std::nullopt, "refused credential_run_inactive",
       "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    surfaces->calls.clear();
    surfaces->confirmed.reset();
    surfaces->use.requires_confirmation = c.requires_confirmation;
    surfaces->chrome_use = c.chrome;
    auto windows = std::make_shared<HeldWindows>(DialogScript{.answer = c.dialog.value_or(false)});
    ExecuteSignIn request;
    request.owner = record_owner();
    request.run_id = c.run_id;
    request.use_ref = "use-1";
    request.human_confirmed = c.human_confirmed;
    const auto got = run_action(request, windows);
    EXPECT_EQ(got && got->find("status") ? got->find("status")->as_string() : text_of(got), c.outcome);
    EXPECT_EQ(surfaces->calls, *c.executed ? std::vector<std::string>{c.executed} : std::vector<std::string>{});
    if (*c.executed) {
      EXPECT_EQ(surfaces->confirmed, c.confirmed);
    }
    ASSERT_EQ(windows->shown().size(), c.dialog ? 1u : 0u);
    if (c.dialog) {
      EXPECT_NE(windows->shown()[0].find("Work mail"), std::string::npos);
      EXPECT_NE(windows->shown()[0].find("example.com"), std::string::npos);
    }
  }
}

TEST_F(SignInActions, CancellingARunsUsesIsTheBrokersCancellation) {
  CancelUse request{record_owner(), "run-live"};
  EXPECT_EQ(text_of(run_action(request)), R"({"status":"cancelled"})");
  // The broker took it: the run has no authority left.
  EXPECT_EQ(text_of(run_action(preparation("run-live", CredentialSurface::in_app))), "refused credential_cancelled");
  EXPECT_EQ(text_of(run_action(CancelUse{record_owner(), ""})), "refused credential_run_required");
}

TEST_F(SignInActions, BrowserDecisions) {
  BrowserDecision request;
  request.owner = record_owner();
  request.chat_id = "chat-1";
  request.tab_id = "tab-1";
  request.offer_ref = "offer-1";
  request.decision = "confirm_google_account";
  request.account_label = "Work mail";
  EXPECT_EQ(text_of(run_action(request)), "refused credential_request_invalid");
  EXPECT_TRUE(surfaces->calls.empty());

  // Another word, even the same in another case, is the offer's decision.
  request.decision = "Confirm_Google_Account";
  EXPECT_EQ(text_of(run_action(request)), R"({"called":"decide Confirm_Google_Account"})");
  EXPECT_EQ(surfaces->account_label, "Work mail");

  request.decision = "confirm_google_account";
  request.account_label.reset();
  surfaces->calls.clear();
  const auto chosen = run_action(request, std::make_shared<HeldWindows>(DialogScript{.chosen_row = 0}));
  EXPECT_EQ(text_of(chosen), R"({"called":"complete_google_account_choice )" + std::string(64, 'a') + R"("})");

  // The picker closed without a choice.
  EXPECT_EQ(text_of(run_action(request, std::make_shared<HeldWindows>(DialogScript{}))),
            "refused credential_entry_cancelled");
}

TEST_F(SignInActions, AGooglePickerWhosePageMovedOnIsGivenUp) {
  BrowserDecision request;
  request.owner = record_owner();
  request.chat_id = "chat-1";
  request.tab_id = "tab-1";
  request.offer_ref = "offer-1";
  request.decision = "confirm_google_account";
  // Current before the picker is posted, then no longer.
  surfaces->current = {true, false};
  auto windows = std::make_shared<HeldWindows>(DialogScript{.answer_after = std::nullopt, .chosen_row = 0});
  auto entry = context(windows);
  auto lifetime = fresh_lifetime();
  EXPECT_EQ(text_of(run(entry, request, lifetime)), "refused credential_entry_cancelled");
  EXPECT_TRUE(lifetime->load());
  ASSERT_TRUE(windows->wait_closed());
  EXPECT_TRUE(windows->closed_by_flag());
  EXPECT_EQ(surfaces->calls, std::vector<std::string>{"prepare_google_account_confirmation"});
}

TEST_F(SignInActions, BrowserResetOnlyAfterThePersonAgrees) {
  PrepareBrowserReset request;
  request.owner = record_owner();
  EXPECT_EQ(text_of(run_action(request, std::make_shared<HeldWindows>(DialogScript{.answer = false}))),
            "refused credential_entry_cancelled");
  EXPECT_TRUE(surfaces->calls.empty());
  EXPECT_EQ(text_of(run_action(request, std::make_shared<HeldWindows>(DialogScript{.answer = true}))),
            R"({"operation_id":"op-1","status":"reset_pending"})");

  request.owner.profile_id.clear();
  EXPECT_EQ(text_of(run_action(request)), "refused credential_owner_invalid");
  request.owner = record_owner();
  ASSERT_TRUE(broker->discard());
  EXPECT_EQ(text_of(run_action(request)), "refused credential_vault_session_unavailable");
  EXPECT_EQ(surfaces->calls, std::vector<std::string>{"begin_browser_profile_reset"});
}

TEST_F(SignInActions, TabActionsPassThrough) {
  BrowserOffer offer;
  offer.owner = record_owner();
  EXPECT_EQ(text_of(run_action(offer)), R"({"called":"offer save_and_fill"})");
  offer.save_and_fill = false;
  EXPECT_EQ(text_of(run_action(offer)), R"({"called":"offer"})");
  // Without a provider every action is refused as unwired.
  EntryContext unwired;
  unwired.broker = broker;
  unwired.sign_in = unavailable<SignInSurfaces>();
  EXPECT_EQ(text_of(run(unwired, offer, fresh_lifetime())), "refused credential_owner_unavailable");
}

}  // namespace
}  // namespace kelto::runtime_control::management
