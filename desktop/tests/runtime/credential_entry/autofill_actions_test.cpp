// Contact, structured-record and agent fill actions through the entry: the
// status objects and acknowledgements it builds, the person's confirmation
// of an agent fill, and each action reaching its operation of the delivery
// part with what the request carried.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "surface_actions_fixture.hpp"

namespace kelto::runtime_control::management::testing {
namespace {

using credentials::testing::SavedLoginBroker;

std::string edited(const std::optional<EditedRecord>& existing) {
  return existing ? existing->reference + "@" + std::to_string(existing->expected_version) : "new";
}

class ScriptedAutofill final : public AutofillSurfaces, public Script {
 public:
  std::vector<ContactSummary> contacts{{"c1", "Home", 2}};
  std::vector<StructuredSummary> records{{AutofillCategory::vehicles, "r1", "Car", 5}};
  std::uint64_t removed = 0;
  std::optional<AgentFillConfirmation> confirmation;

  Result<std::vector<ContactSummary>> list_contacts(const CredentialOwner&) override {
    return answer("list_contacts", contacts);
  }
  Result<std::string> prepare_contact_editor(const CredentialOwner&,
                                             const std::optional<EditedRecord>& existing) override {
    return answer("prepare_contact_editor " + edited(existing), std::string("contact-ticket"));
  }
  Status delete_contact(const CredentialOwner&, std::string_view ref, std::uint64_t version) override {
    return done("delete_contact " + std::string(ref) + "@" + std::to_string(version));
  }
  Result<json::Value> browser_contact_probe(const CredentialOwner&, std::string_view chat, std::string_view tab,
                                            const BrowserManager&) override {
    return value("browser_contact_probe " + std::string(chat) + "/" + std::string(tab));
  }
  Result<json::Value> browser_contact_fill(const ContactBrowserFill& fill, const std::atomic<bool>& cancelled,
                                           const BrowserManager&) override {
    if (cancelled.load()) return fail("credential_entry_cancelled");
    return value("browser_contact_fill " + fill.contact_ref + "@" + std::to_string(fill.expected_version) + " " +
                 fill.binding_id);
  }
  Result<std::vector<StructuredSummary>> list_structured_autofill(const CredentialOwner&,
                                                                  AutofillCategory category) override {
    return answer("list_structured_autofill " + name(category), records);
  }
  Result<std::string> prepare_structured_editor_with(const CredentialOwner&, AutofillCategory category,
                                                     const std::optional<EditedRecord>& existing,
                                                     bool security_code) override {
    return answer("prepare_structured_editor_with " + name(category) + " " + edited(existing) +
                      (security_code ? " code" : " no-code"),
                  std::string("structured-ticket"));
  }
  Result<std::uint64_t> purge_security_codes(const CredentialOwner&) override {
    return answer("purge_security_codes", removed);
  }
  Status delete_structured_autofill(const CredentialOwner&, AutofillCategory category, std::string_view ref,
                                    std::uint64_t version) override {
    return done("delete_structured_autofill " + name(category) + " " + std::string(ref) + "@" +
                std::to_string(version));
  }
  Result<json::Value> browser_payment_probe(const CredentialOwner&, std::string_view chat, std::string_view tab,
                                            const BrowserManager&) override {
    return value("browser_payment_probe " + std::string(chat) + "/" + std::string(tab));
  }
  Result<json::Value> browser_payment_fill(const PaymentBrowserFill& fill, const std::atomic<bool>&,
                                           const BrowserManager&) override {
    return value("browser_payment_fill " + fill.record_ref + (fill.fills_security_code() ? " code" : " no-code"));
  }
  Result<json::Value> agent_autofill_records(const AgentAutofillRecords& request, const BrowserManager&) override {
    return value("agent_autofill_records " + request.run_id);
  }
  Result<json::Value> prepare_agent_autofill(const PrepareAgentAutofill& request, const BrowserManager&) override {
    return value("prepare_agent_autofill " + request.record_ref);
  }
  Result<std::optional<AgentFillConfirmation>> agent_autofill_confirmation(const CredentialOwner&,
                                                                           std::string_view,
                                                                           std::string_view use_ref) override {
    return answer("agent_autofill_confirmation " + std::string(use_ref), confirmation);
  }
  Result<json::Value> execute_agent_autofill(const CredentialOwner&, std::string_view, std::string_view use_ref,
                                             bool human_confirmed, const BrowserManager&) override {
    return value("execute_agent_autofill " + std::string(use_ref) + (human_confirmed ? " confirmed" : " unconfirmed"));
  }

 private:
  static std::string name(AutofillCategory category) {
    return std::string(json::enum_names<AutofillCategory>[static_cast<std::size_t>(category)]);
  }
};

class AutofillActions : public SurfaceActions {
 public:
  std::shared_ptr<ScriptedAutofill> autofill = std::make_shared<ScriptedAutofill>();
  EntryContext entry() { return context(autofill, unavailable<CredentialChanges>()); }
};

TEST_F(AutofillActions, StatusObjectsFollowTheBrokersReadiness) {
  const std::string contacts = action_text("contacts_status");
  const std::string vehicles = action_text("structured_autofill_status", R"("category":"vehicles")");
  struct Case {
    const char* name;
    std::string request;
    bool available;
    std::string reply;
    std::vector<std::string> calls;
  };
  for (const auto& c : std::vector<Case>{
           {"contacts, ready", contacts, true,
            R"({"available":true,"contacts":[{"contactRef":"c1","label":"Home","version":2}],)"
            R"("editorAvailable":true,"reason_code":"credential_ready"})",
            {"list_contacts"}},
           {"contacts, no session", contacts, false,
            R"({"available":false,"contacts":[],"editorAvailable":true,)"
            R"("reason_code":"credential_vault_session_unavailable"})",
            {}},
           {"structured, ready", vehicles, true,
            R"({"available":true,"category":"vehicles","editorAvailable":true,"reason_code":"credential_ready",)"
            R"("records":[{"category":"vehicles","recordRef":"r1","label":"Car","version":5}]})",
            {"list_structured_autofill vehicles"}},
           {"structured, no session: the category is still echoed", vehicles, false,
            R"({"available":false,"category":"vehicles","editorAvailable":true,)"
            R"("reason_code":"credential_vault_session_unavailable","records":[]})",
            {}},
       }) {
    SCOPED_TRACE(c.name);
    autofill->calls.names.clear();
    auto served_entry = c.available ? entry() : context(autofill, unavailable<CredentialChanges>(), unavailable_broker());
    auto outcome = serve(served_entry, c.request);
    ASSERT_TRUE(outcome) << code_of(outcome);
    EXPECT_EQ(json::write(*outcome), c.reply);
    EXPECT_EQ(autofill->calls.names, c.calls);
  }
}

TEST_F(AutofillActions, StatusRefusesABadOwnerAFailedListingAndAnUnwritableRecord) {
  auto served = entry();
  auto unready = context(autofill, unavailable<CredentialChanges>(), unavailable_broker());
  const std::string bad_owner = R"("owner":{"profile_id":"","account_id":"a","tenant_id":"t","workspace_id":"w"})";
  // The owner is judged before readiness: no session does not hide it.
  EXPECT_EQ(code_of(serve(unready, action_text("contacts_status", bad_owner, false))), "credential_owner_invalid");
  EXPECT_EQ(code_of(serve(served, action_text("structured_autofill_status", bad_owner + R"(,"category":"travel")",
                                              false))),
            "credential_owner_invalid");
  EXPECT_TRUE(autofill->calls.names.empty());

  autofill->refuse = "credential_vault_session_unavailable";
  EXPECT_EQ(code_of(serve(served, action_text("contacts_status"))), "credential_vault_session_unavailable");
  autofill->refuse.reset();

  // A label that is not UTF-8 never reaches the runtime.
  autofill->contacts = {{"c1", "Ho\xffme", 2}};
  EXPECT_EQ(code_of(serve(served, action_text("contacts_status"))), "credential_protocol_invalid");
}

TEST_F(AutofillActions, AcknowledgementsEchoTheRequestOnlyAfterSuccess) {
  auto served = entry();
  struct Case {
    const char* name;
    std::string request;
    std::string reply;
  };
  for (const auto& c : std::vector<Case>{
           {"contact deleted", action_text("contact_delete", R"("contact_ref":"c9","expected_version":7)"),
            R"({"contactRef":"c9","expectedVersion":7,"status":"deleted"})"},
           {"structured record deleted",
            action_text("structured_autofill_delete",
                        R"("category":"identity_documents","record_ref":"r9","expected_version":0)"),
            R"({"category":"identity_documents","expectedVersion":0,"recordRef":"r9","status":"deleted"})"},
           {"nothing to purge", action_text("structured_autofill_purge_security_codes"),
            R"({"removed":0,"status":"complete"})"},
       }) {
    SCOPED_TRACE(c.name);
    autofill->refuse.reset();
    auto outcome = serve(served, c.request);
    ASSERT_TRUE(outcome) << code_of(outcome);
    EXPECT_EQ(json::write(*outcome), c.reply);
    // A refusal of the operation is the answer, with no acknowledgement.
    autofill->refuse = "credential_version_conflict";
    EXPECT_EQ(code_of(serve(served, c.request)), "credential_version_conflict");
  }
  autofill->refuse.reset();
  autofill->removed = 3;
  EXPECT_EQ(text_of(serve(served, action_text("structured_autofill_purge_security_codes"))),
            R"({"removed":3,"status":"complete"})");
}

// `human_confirmed` is what the runtime claims; only the person's answer
// lets a use that needs confirmation run.
TEST_F(AutofillActions, AnAgentFillThatNeedsConfirmationRunsOnlyAfterThePersonAllowedIt) {
  auto served = entry();
  struct Case {
    const char* name;
    bool needs_confirmation;
    bool human_confirmed;
    std::optional<bool> person;  // the scripted answer, when a window shows
    std::string outcome;         // the reply's operation, or the reason code
  };
  for (const auto& c : std::vector<Case>{
           {"no confirmation needed", false, false, std::nullopt, "execute_agent_autofill u1 unconfirmed"},
           {"claimed, no confirmation needed", false, true, std::nullopt, "execute_agent_autofill u1 confirmed"},
           {"needed but not claimed", true, false, std::nullopt, "credential_authorization_required"},
           {"claimed and allowed", true, true, true, "execute_agent_autofill u1 confirmed"},
           {"claimed and declined", true, true, false, "credential_entry_cancelled"},
       }) {
    SCOPED_TRACE(c.name);
    autofill->calls.names.clear();
    const auto windows_before = shell->credential_windows().size();
    autofill->confirmation.reset();
    if (c.needs_confirmation) autofill->confirmation = AgentFillConfirmation{"Visa ending 4242", "https://shop.example"};
    if (c.person) shell->script_credential_confirm(*c.person);
    auto outcome = serve(served, action_text("execute_agent_autofill",
                                             std::string(R"("run_id":"run-1","use_ref":"u1","human_confirmed":)") +
                                                 (c.human_confirmed ? "true" : "false")));
    const std::string got = outcome ? outcome->find("operation")->as_string() : code_of(outcome);
    EXPECT_EQ(got, c.outcome);
    const bool executed = c.outcome.starts_with("execute_agent_autofill");
    EXPECT_EQ(autofill->calls.names.size(), executed ? 2U : 1U);
    const auto windows = shell->credential_windows();
    ASSERT_EQ(windows.size(), windows_before + (c.person ? 1 : 0));
    if (c.person) {
      EXPECT_NE(windows.back().explanation.find("Visa ending 4242"), std::string::npos);
      EXPECT_NE(windows.back().explanation.find("https://shop.example"), std::string::npos);
    }
  }
}

TEST_F(AutofillActions, AConfirmationThatCannotBeShownRunsNothing) {
  auto served = entry();
  autofill->confirmation = AgentFillConfirmation{"Visa ending 4242", "https://shop.example"};
  const std::string request = action_text("execute_agent_autofill", R"("run_id":"run-1","use_ref":"u1","human_confirmed":true)");
  // Nothing scripted: the headless shell has no window to show.
  EXPECT_EQ(code_of(serve(served, request)), "credential_entry_native_unavailable");
  // A label that cannot be presented is not shown.
  autofill->confirmation = AgentFillConfirmation{"  ", "https://shop.example"};
  shell->script_credential_confirm(true);
  EXPECT_EQ(code_of(serve(served, request)), "credential_entry_presentation_invalid");
  EXPECT_EQ(autofill->calls.names,
            (std::vector<std::string>{"agent_autofill_confirmation u1", "agent_autofill_confirmation u1"}));
}

struct Routed {
  std::string request;
  std::string call;
  std::string reply;  // the reply's text; empty: the operation's own value
};

std::vector<Routed> routed_actions() {
  const std::string tab = R"("chat_id":"chat-1","tab_id":"tab-1")";
  const std::string form = R"("host_generation":4,"document_id":"d","binding_id":"b1","origin":"https://o")";
  const std::string agent = R"("chat_id":"chat-1","run_id":"run-1","tab_id":"tab-1")";
  return {
      {action_text("contacts_status"), "list_contacts", ""},
      {action_text("contact_prepare_add"), "prepare_contact_editor new", R"({"ticket":"contact-ticket"})"},
      {action_text("contact_prepare_edit", R"("contact_ref":"c1","expected_version":2)"),
       "prepare_contact_editor c1@2", R"({"ticket":"contact-ticket"})"},
      {action_text("contact_delete", R"("contact_ref":"c1","expected_version":2)"), "delete_contact c1@2",
       R"({"contactRef":"c1","expectedVersion":2,"status":"deleted"})"},
      {action_text("contact_browser_probe", tab), "browser_contact_probe chat-1/tab-1", ""},
      {action_text("contact_browser_fill", tab + R"(,"contact_ref":"c1","expected_version":2,)" + form),
       "browser_contact_fill c1@2 b1", ""},
      {action_text("structured_autofill_status", R"("category":"travel")"), "list_structured_autofill travel", ""},
      {action_text("structured_autofill_prepare_add", R"("category":"payments","security_code":null)"),
       "prepare_structured_editor_with payments new no-code", R"({"ticket":"structured-ticket"})"},
      {action_text("structured_autofill_prepare_edit",
                   R"("category":"payments","record_ref":"r1","expected_version":5,"security_code":true)"),
       "prepare_structured_editor_with payments r1@5 code", R"({"ticket":"structured-ticket"})"},
      {action_text("structured_autofill_purge_security_codes"), "purge_security_codes",
       R"({"removed":0,"status":"complete"})"},
      {action_text("structured_autofill_delete", R"("category":"vehicles","record_ref":"r1","expected_version":5)"),
       "delete_structured_autofill vehicles r1@5",
       R"({"category":"vehicles","expectedVersion":5,"recordRef":"r1","status":"deleted"})"},
      {action_text("payment_browser_probe", tab), "browser_payment_probe chat-1/tab-1", ""},
      {action_text("payment_browser_fill", tab + R"(,"record_ref":"r1","expected_version":5,)" + form +
                                               R"(,"security_code":true)"),
       "browser_payment_fill r1 code", ""},
      {action_text("agent_autofill_records", agent + R"(,"category":"contact_info")"), "agent_autofill_records run-1",
       ""},
      {action_text("prepare_agent_autofill",
                   agent + R"(,"category":"payments","record_ref":"r1","expected_version":5,"mode":"guarded")"),
       "prepare_agent_autofill r1", ""},
      {action_text("execute_agent_autofill", R"("run_id":"run-1","use_ref":"u1","human_confirmed":false)"),
       "execute_agent_autofill u1 unconfirmed", ""},
  };
}

TEST_F(AutofillActions, EveryActionReachesItsOperationOnceWithWhatTheRequestCarried) {
  auto served = entry();
  for (const auto& c : routed_actions()) {
    SCOPED_TRACE(c.request);
    autofill->calls.names.clear();
    auto outcome = serve(served, c.request);
    ASSERT_TRUE(outcome) << code_of(outcome);
    std::vector<std::string> expected{c.call};
    // The agent's execution first asks whether the person must confirm.
    if (c.call.starts_with("execute_agent_autofill")) expected.insert(expected.begin(), "agent_autofill_confirmation u1");
    EXPECT_EQ(autofill->calls.names, expected);
    if (!c.reply.empty()) {
      EXPECT_EQ(json::write(*outcome), c.reply);
    } else if (const auto* operation = outcome->find("operation")) {
      // The operation's own value is the reply, unchanged.
      EXPECT_EQ(operation->as_string(), c.call);
    }
  }
}

TEST_F(AutofillActions, UntilTheDeliveryPartIsBuiltEveryActionIsUnavailable) {
  auto served = context(unavailable<AutofillSurfaces>(), unavailable<CredentialChanges>());
  for (const auto& c : routed_actions()) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(code_of(serve(served, c.request)), "credential_owner_unavailable");
  }
}

// The flag a fill watches is the request's own lifetime.
TEST_F(AutofillActions, AFillWatchesTheRequestsLifetime) {
  auto served = entry();
  ContactBrowserFill fill;
  fill.owner = credentials::testing::record_owner();
  EXPECT_TRUE(run(served, fill, std::make_shared<std::atomic<bool>>(false)));
  EXPECT_EQ(code_of(run(served, fill, std::make_shared<std::atomic<bool>>(true))), "credential_entry_cancelled");
}

}  // namespace
}  // namespace kelto::runtime_control::management::testing
