// Password import, password change and token-provider actions through the
// entry: preflight, the person's confirmation and execution in that order,
// the replies the entry builds or writes from the broker's records, each
// action reaching its operation, and one request over a real connection.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "harness/control_harness.hpp"
#include "kelto_test_support/loopback_client.hpp"
#include "runtime/channel/bridge_inner.hpp"
#include "runtime/channel/families/credential_management/entry/entry.hpp"
#include "runtime/channel/families/credential_management/handler.hpp"
#include "surface_actions_fixture.hpp"

namespace kelto::runtime_control::management::testing {
namespace {

struct Plan final : PreparedChange {
  explicit Plan(std::string n) : name(std::move(n)) {}
  std::string name;
};

std::string of(const PreparedChange& prepared) { return dynamic_cast<const Plan&>(prepared).name; }

PasswordImportReceipt receipt(std::string id) {
  PasswordImportReceipt r;
  r.operation_id = std::move(id);
  r.revision = 2;
  r.status = "complete";
  r.source_kind = "csv";
  r.valid_count = 3;
  r.new_count = 2;
  r.imported = 2;
  r.skipped = 1;
  return r;
}
const std::string kReceiptText =
    R"({"operationId":"op-1","revision":2,"status":"complete","sourceKind":"csv","validCount":3,"newCount":2,)"
    R"("exactMatches":0,"conflicts":0,"sourceSkipped":0,"imported":2,"skipped":1,"failed":0,"unresolved":0,)"
    R"("reasonCode":null})";

PasswordChangeOutcome outcome_of(std::string_view plan) {
  PasswordChangeOutcome outcome;
  outcome.rotation.account_ref = std::string(plan);
  outcome.rotation.version = 4;
  outcome.status = PasswordChangeStatus::complete;
  outcome.reason_code = "credential_ready";
  return outcome;
}

// `refuse_preflight` fails only the preflights.
class ScriptedChanges final : public CredentialChanges, public Script {
 public:
  std::optional<std::string> refuse_preflight;
  std::vector<PasswordImportReceipt> recent{receipt("op-1")};
  PasswordImportReceipt import = receipt("op-1");

  Result<json::Value> command_network_provider_status(const CredentialOwner&) override {
    return value("command_network_provider_status");
  }
  Result<std::string> prepare_command_network_provider(const CredentialOwner&,
                                                       const TokenProviderConfiguration& configuration,
                                                       const std::optional<ProviderVersion>& edited) override {
    return answer("prepare_command_network_provider " + configuration.label + " " +
                      (edited ? edited->provider_ref + "@" + std::to_string(edited->expected_version) : "new"),
                  std::string("token-ticket"));
  }
  Result<json::Value> delete_command_network_provider(const CredentialOwner&, std::string_view ref,
                                                      std::uint64_t version, Cancelled) override {
    return value("delete_command_network_provider " + std::string(ref) + "@" + std::to_string(version));
  }
  Result<std::string> prepare_password_import_ticket(const CredentialOwner&) override {
    return answer("prepare_password_import_ticket", std::string("import-ticket"));
  }
  Result<std::vector<PasswordImportReceipt>> recent_password_imports(const CredentialOwner&) override {
    return answer("recent_password_imports", recent);
  }
  Result<PasswordImportReceipt> password_import_status(const CredentialOwner&, std::string_view id) override {
    return answer("password_import_status " + std::string(id), import);
  }
  Result<PasswordImportReceipt> confirm_password_import(const CredentialOwner&, std::string_view id,
                                                        Cancelled cancelled) override {
    if (cancelled.load()) return fail("credential_entry_cancelled");
    return answer("confirm_password_import " + std::string(id), import);
  }
  Result<PasswordImportReceipt> cancel_password_import(const CredentialOwner&, std::string_view id) override {
    return answer("cancel_password_import " + std::string(id), import);
  }
  Result<credentials::AccountSummary> bind_imported_to_browser(const BindImported& request, const Browser&,
                                                              Cancelled) override {
    return answer("bind_imported_to_browser " + request.account_ref + "->" + request.destination_ref,
                  credentials::AccountSummary{request.account_ref, "Work mail", "example.com", 3, true, "ready"});
  }
  Result<ChangePreflight> qualified_password_change_preflight(const CredentialOwner&, std::string_view ref,
                                                              std::uint64_t version) override {
    return preflight("qualified_password_change_preflight", ref, version,
                     ChangePreflight{"Work mail", "example.com", std::make_shared<Plan>("change-plan")});
  }
  Result<PasswordChangeOutcome> execute_confirmed_password_change(const CredentialOwner&, std::string_view,
                                                                  const PreparedChange& plan, Cancelled) override {
    return answer("execute_confirmed_password_change " + of(plan), outcome_of(of(plan)));
  }
  Result<ChangePreflight> prepare_password_service_enrollment(const CredentialOwner&, std::string_view ref,
                                                              std::uint64_t version) override {
    return preflight("prepare_password_service_enrollment", ref, version,
                     ChangePreflight{"Work mail", "example.com", std::make_shared<Plan>("enrollment")});
  }
  Result<PasswordServiceReceipt> enroll_confirmed_password_service(const CredentialOwner&, std::string_view ref,
                                                                   const PreparedChange& enrollment,
                                                                   Cancelled) override {
    return answer("enroll_confirmed_password_service " + of(enrollment),
                  PasswordServiceReceipt{std::string(ref), 4, 2, "enrolled"});
  }
  Result<ChangePreflight> qualified_password_change_recovery_preflight(const CredentialOwner&,
                                                                         std::string_view ref,
                                                                         std::uint64_t version) override {
    return preflight("qualified_password_change_recovery_preflight", ref, version,
                     ChangePreflight{"Work mail", "example.com", std::make_shared<Plan>("recovery-plan")});
  }
  Result<PasswordChangeOutcome> execute_confirmed_password_change_recovery(const CredentialOwner&,
                                                                           std::string_view,
                                                                           const PreparedChange& plan,
                                                                           Cancelled) override {
    return answer("execute_confirmed_password_change_recovery " + of(plan), outcome_of(of(plan)));
  }
  Result<ToolPasswordChangePreparation> prepare_tool_password_change(const PreparePasswordChange& request,
                                                                     CredentialSurface surface,
                                                                     const Browser&) override {
    return answer("prepare_tool_password_change " + request.account_ref + " " +
                      std::string(json::enum_names<CredentialSurface>[static_cast<std::size_t>(surface)]),
                  ToolPasswordChangePreparation{"use-1", "Work mail", "example.com", true, "consent"});
  }
  Result<PasswordChangeOutcome> execute_tool_password_change_with_enrollment(
      const CredentialOwner&, std::string_view, std::string_view use_ref, bool human_confirmed, const Browser&,
      const ConfirmationParts& confirmations, const std::shared_ptr<std::atomic<bool>>& lifetime) override {
    // The operation asks the person itself: it gets the way to the main
    // thread and the request's own lifetime.
    if (!confirmations.run_on_main || !lifetime) return fail("credential_entry_native_unavailable");
    return answer("execute_tool_password_change_with_enrollment " + std::string(use_ref) +
                      (human_confirmed ? " confirmed" : " unconfirmed"),
                  outcome_of("tool"));
  }

 private:
  template <class T>
  Result<T> preflight(std::string_view name, std::string_view ref, std::uint64_t version, T result) {
    calls.add(std::string(name) + " " + std::string(ref) + "@" + std::to_string(version));
    if (refuse_preflight) return fail(*refuse_preflight);
    if (refuse) return fail(*refuse);
    return result;
  }
};

class ChangeActions : public SurfaceActions {
 public:
  std::shared_ptr<ScriptedChanges> changes = std::make_shared<ScriptedChanges>();
  EntryContext entry() { return context(unavailable<AutofillSurfaces>(), changes); }
};

const std::string kAccount = R"("account_ref":"a1","expected_version":3)";
const std::string kOutcomeText = R"({"rotation":{"accountRef":"%","transactionId":"","version":4,"phase":null,)"
                                 R"("reasonCode":""},"status":"complete","reasonCode":"credential_ready"})";

std::string outcome_text(std::string_view plan) {
  std::string text = kOutcomeText;
  text.replace(text.find('%'), 1, plan);
  return text;
}

// Preflight, the person's answer, then the confirmed step: a refused
// preflight shows nothing, a decline runs nothing.
TEST_F(ChangeActions, UserChangesRunOnlyAfterThePersonConfirmedWhatThePreflightPrepared) {
  auto served = entry();
  struct Flow {
    const char* action;
    std::string preflight;
    std::string step;
    std::string reply;
    std::string window_title;
  };
  const std::vector<Flow> flows{
      {"request_password_change", "qualified_password_change_preflight a1@3",
       "execute_confirmed_password_change change-plan", outcome_text("change-plan"),
       "Change this account's password?"},
      {"enable_password_changes", "prepare_password_service_enrollment a1@3",
       "enroll_confirmed_password_service enrollment",
       R"({"accountRef":"a1","version":4,"bindingVersion":2,"status":"enrolled"})",
       "Enable password changes for this account?"},
      {"recover_password_change", "qualified_password_change_recovery_preflight a1@3",
       "execute_confirmed_password_change_recovery recovery-plan", outcome_text("recovery-plan"),
       "Verify this interrupted password change?"},
  };
  enum class Person : std::uint8_t { allows, declines, not_asked };
  for (const auto& flow : flows) {
    for (const auto person : {Person::allows, Person::declines, Person::not_asked}) {
      SCOPED_TRACE(std::string(flow.action) + " " + std::to_string(static_cast<int>(person)));
      changes->calls.names.clear();
      changes->refuse_preflight.reset();
      if (person == Person::not_asked) changes->refuse_preflight = "credential_version_conflict";
      if (person != Person::not_asked) shell->script_credential_confirm(person == Person::allows);
      const auto windows_before = shell->credential_windows().size();

      auto outcome = serve(served, action_text(flow.action, kAccount));

      std::vector<std::string> expected{flow.preflight};
      if (person == Person::allows) {
        expected.push_back(flow.step);
        ASSERT_TRUE(outcome) << code_of(outcome);
        EXPECT_EQ(json::write(*outcome), flow.reply);
      } else {
        EXPECT_EQ(code_of(outcome), person == Person::declines ? "credential_entry_cancelled"
                                                               : "credential_version_conflict");
      }
      EXPECT_EQ(changes->calls.names, expected);
      const auto windows = shell->credential_windows();
      ASSERT_EQ(windows.size(), windows_before + (person == Person::not_asked ? 0 : 1));
      if (person != Person::not_asked) {
        EXPECT_EQ(windows.back().title, flow.window_title);
        EXPECT_EQ(windows.back().explanation.substr(0, 22), "Work mail\nexample.com\n");
      }
    }
  }
}

TEST_F(ChangeActions, RecentImportsWithoutASessionAreAnEmptyListNotAFailure) {
  auto unready = context(unavailable<AutofillSurfaces>(), changes, unavailable_broker());
  EXPECT_EQ(text_of(serve(unready, action_text("password_import_recent"))),
            R"({"available":false,"recentOperations":[]})");
  EXPECT_TRUE(changes->calls.names.empty());

  auto served = entry();
  EXPECT_EQ(text_of(serve(served, action_text("password_import_recent"))),
            R"({"available":true,"recentOperations":[)" + kReceiptText + "]}");
  changes->refuse = "credential_import_operation_invalid";
  EXPECT_EQ(code_of(serve(served, action_text("password_import_recent"))), "credential_import_operation_invalid");
}

TEST_F(ChangeActions, AProviderIsEditedWithBothItsReferenceAndVersionOrAddedWithNeither) {
  auto served = entry();
  const std::string configuration =
      R"("configuration":{"label":"Forge","kind":"github","environment_names":["GH_TOKEN"],)"
      R"("destinations":[{"host":"api.github.com","port":443,"path_prefixes":["/"],"methods":["GET"]}],)"
      R"("auth_methods":["bearer"],"header_name":null,"value_prefix":null})";
  struct Case {
    std::string members;
    std::string outcome;  // the call, or the reason code
  };
  for (const auto& c : std::vector<Case>{
           {R"(,"provider_ref":null)", "prepare_command_network_provider Forge new"},
           {R"(,"provider_ref":"p1","expected_version":6)", "prepare_command_network_provider Forge p1@6"},
           {R"(,"provider_ref":"p1")", "credential_request_invalid"},
           {R"(,"expected_version":6)", "credential_request_invalid"},
       }) {
    SCOPED_TRACE(c.members);
    changes->calls.names.clear();
    auto outcome = serve(served, action_text("command_network_prepare", configuration + c.members));
    if (c.outcome.starts_with("credential_")) {
      EXPECT_EQ(code_of(outcome), c.outcome);
      EXPECT_TRUE(changes->calls.names.empty());
    } else {
      EXPECT_EQ(text_of(outcome), R"({"ticket":"token-ticket"})");
      EXPECT_EQ(changes->calls.names, std::vector<std::string>{c.outcome});
    }
  }
}

TEST_F(ChangeActions, ARecordThatCannotBeWrittenIsAProtocolFailure) {
  auto served = entry();
  changes->import.status = "compl\xffte";
  EXPECT_EQ(code_of(serve(served, action_text("password_import_status", R"("operation_id":"op-1")"))),
            "credential_protocol_invalid");
  changes->recent = {changes->import};
  EXPECT_EQ(code_of(serve(served, action_text("password_import_recent"))), "credential_protocol_invalid");
}

struct Routed {
  std::string request;
  std::vector<std::string> calls;
  std::string reply;  // the reply's text; empty: the operation's own value
};

std::vector<Routed> routed_actions() {
  const std::string configuration =
      R"("configuration":{"label":"Forge","kind":"custom","environment_names":[],"destinations":[],)"
      R"("auth_methods":[],"header_name":null,"value_prefix":null})";
  return {
      {action_text("command_network_status"), {"command_network_provider_status"}, ""},
      {action_text("command_network_prepare", configuration), {"prepare_command_network_provider Forge new"},
       R"({"ticket":"token-ticket"})"},
      {action_text("command_network_delete", R"("provider_ref":"p1","expected_version":6)"),
       {"delete_command_network_provider p1@6"}, ""},
      {action_text("password_import_ticket"), {"prepare_password_import_ticket"}, R"({"ticket":"import-ticket"})"},
      {action_text("password_import_recent"), {"recent_password_imports"},
       R"({"available":true,"recentOperations":[)" + kReceiptText + "]}"},
      {action_text("password_import_status", R"("operation_id":"op-1")"), {"password_import_status op-1"},
       kReceiptText},
      {action_text("password_import_confirm", R"("operation_id":"op-1")"), {"confirm_password_import op-1"},
       kReceiptText},
      {action_text("password_import_cancel", R"("operation_id":"op-1")"), {"cancel_password_import op-1"},
       kReceiptText},
      {action_text("bind_imported", R"("chat_id":"chat-1","account_ref":"a1","expected_version":3,)"
                                    R"("destination_ref":"d1")"),
       {"bind_imported_to_browser a1->d1"},
       R"({"accountLabel":"Work mail","accountRef":"a1","destinationLabel":"example.com","enabled":true,)"
       R"("status":"ready","version":3})"},
      {action_text("request_password_change", kAccount),
       {"qualified_password_change_preflight a1@3", "execute_confirmed_password_change change-plan"},
       outcome_text("change-plan")},
      {action_text("enable_password_changes", kAccount),
       {"prepare_password_service_enrollment a1@3", "enroll_confirmed_password_service enrollment"},
       R"({"accountRef":"a1","version":4,"bindingVersion":2,"status":"enrolled"})"},
      {action_text("recover_password_change", kAccount),
       {"qualified_password_change_recovery_preflight a1@3",
        "execute_confirmed_password_change_recovery recovery-plan"},
       outcome_text("recovery-plan")},
      // The surface goes on as the request has it, "all" included.
      {action_text("prepare_password_change", R"("chat_id":"chat-1","run_id":"run-1",)" + kAccount +
                                                  R"(,"destination_ref":"d1","mode":"guarded","surface":"all")"),
       {"prepare_tool_password_change a1 all"},
       R"({"useRef":"use-1","accountLabel":"Work mail","destinationLabel":"example.com",)"
       R"("requiresConfirmation":true,"confirmationKind":"consent"})"},
      {action_text("execute_password_change", R"("run_id":"run-1","use_ref":"use-1","human_confirmed":true)"),
       {"execute_tool_password_change_with_enrollment use-1 confirmed"}, outcome_text("tool")},
  };
}

TEST_F(ChangeActions, EveryActionReachesItsOperationsOnceWithWhatTheRequestCarried) {
  auto served = entry();
  for (const auto& c : routed_actions()) {
    SCOPED_TRACE(c.request);
    changes->calls.names.clear();
    // The person allows every user change asked for here.
    if (c.calls.size() == 2) shell->script_credential_confirm(true);
    auto outcome = serve(served, c.request);
    ASSERT_TRUE(outcome) << code_of(outcome);
    EXPECT_EQ(changes->calls.names, c.calls);
    if (!c.reply.empty()) {
      EXPECT_EQ(json::write(*outcome), c.reply);
    } else {
      EXPECT_EQ(outcome->find("operation")->as_string(), c.calls.front());
    }
  }
}

TEST_F(ChangeActions, UntilTheChangePartIsBuiltEveryActionIsUnavailable) {
  auto served = context(unavailable<AutofillSurfaces>(), unavailable<CredentialChanges>());
  for (const auto& c : routed_actions()) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(code_of(serve(served, c.request)), "credential_owner_unavailable");
  }
  EXPECT_TRUE(shell->credential_windows().empty());
}

// The admitted line, then the entry's reply, over the session's runtime
// lane with the entry in place of the unwired one.
TEST_F(ChangeActions, ARuntimeRequestGetsTheAdmittedLineThenTheReply) {
  auto served = entry();
  runtime_control::testing::ControlSession session({.handlers = [&](FamilyHandlers& handlers) {
    handlers.credential_management = credential_management_handler(make_management_entry(served));
  }});
  const std::string policy(session.bridge().tokens.policy.reveal());
  kelto::testing::LoopbackConnection connection(session.port(Lane::runtime_control));
  connection.send(session.request(policy, "credential_management",
                                  "\"request\":" + action_text("password_import_recent")) +
                  "\n");
  auto admitted = connection.read_line(std::chrono::seconds(5));
  ASSERT_TRUE(admitted);
  EXPECT_EQ(*admitted + "\n", kAdmittedLine);
  auto answer = connection.read_line(std::chrono::seconds(5));
  ASSERT_TRUE(answer);
  auto value = json::parse(*answer);
  ASSERT_TRUE(value) << *answer;
  ASSERT_NE(value->find("result"), nullptr) << *answer;
  // The channel writes every object's keys sorted.
  auto expected = json::parse(R"({"available":true,"recentOperations":[)" + kReceiptText + "]}");
  ASSERT_TRUE(expected);
  EXPECT_EQ(json::write_sorted(*value->find("result")).value(), json::write_sorted(*expected).value());
  EXPECT_EQ(changes->calls.names, std::vector<std::string>{"recent_password_imports"});
  ASSERT_TRUE(session.stop());
}

}  // namespace
}  // namespace kelto::runtime_control::management::testing
