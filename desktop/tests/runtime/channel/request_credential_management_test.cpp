// Reading of credential-management requests through the channel's line
// reader: one table per action family of good and bad payloads, the request
// envelope's own rules, and the line a bad request gets on a real
// connection.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "harness/control_harness.hpp"
#include "kelto_test_support/loopback_client.hpp"
#include "request_fixtures.hpp"
#include "request_support.hpp"
#include "runtime/channel/bridge_inner.hpp"
#include "runtime/channel/families/credential_management/payloads.hpp"
#include "runtime/credentials/lifecycle/mobile_delete_receipts.hpp"

namespace kelto::runtime_control {
namespace {

using namespace management;
using kelto::testing::LoopbackConnection;
using testing::ControlSession;
using testing::kOwner;
using testing::reason_of;
using testing::request;

// Well-formed nested values, their keys in declared order.
const std::string kO(kOwner);
const std::string kIntent =
    R"({"owner":)" + kO +
    R"(,"relay_scope":{"account_id":"a","tenant_id":"t","workspace_id":"w"},"account_ref":"r","expected_version":3,)"
    R"("request_id":"q","device_id":"d","host_id":"h","pairing_key_id":"k"})";
const std::string kConfiguration =
    R"({"label":"Forge","kind":"github","environment_names":["GH_TOKEN"],)"
    R"("destinations":[{"host":"api.example.com","port":443,"path_prefixes":["/"],"methods":["GET"]}],)"
    R"("auth_methods":["bearer","header"],"header_name":"x-token","value_prefix":"Key "})";

std::string line(std::string_view management_request) {
  return request("credential_management", "\"request\":" + std::string(management_request));
}

std::optional<ManagementRequest> read(std::string_view management_request) {
  auto read = read_wire_request(line(management_request));
  if (!read) {
    EXPECT_EQ(read.error(), "runtime_control_request_invalid");
    return std::nullopt;
  }
  const auto* payload = read->operation.payload<payload::CredentialManagement>();
  EXPECT_NE(payload, nullptr);
  if (payload == nullptr) return std::nullopt;
  return payload->request;
}

// The array form of an object written with "action" first: its values in
// the order written.
std::string as_array(std::string_view object_text) {
  auto object = json::parse(object_text);
  EXPECT_TRUE(object && object->is_object());
  json::Array values;
  for (auto& member : object->as_object()) values.push_back(std::move(member.value));
  return json::write(json::Value(std::move(values)));
}

enum class Expect {
  // Reads; written back, the request is the text itself, so the test text
  // (every key, in declared order) pins the declaration, and the array of
  // its values reads alike.
  exact,
  reads,
  refused,
};

struct Case {
  std::string name;
  std::string text;
  Expect expect;
};

void expect_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + ": " + c.text);
    auto request = read(c.text);
    if (c.expect == Expect::refused) {
      EXPECT_FALSE(request.has_value());
      continue;
    }
    EXPECT_TRUE(request.has_value());
    if (!request) continue;
    if (c.expect == Expect::exact) {
      EXPECT_EQ(json::write(*request), c.text);
      auto positional = read(as_array(c.text));
      EXPECT_TRUE(positional.has_value());
      if (positional) {
        EXPECT_EQ(json::write(*positional), c.text);
      }
    }
  }
}

std::string with(std::string_view action, std::string_view members) {
  std::string text = R"({"action":")" + std::string(action) + "\"";
  if (!members.empty()) text += "," + std::string(members);
  return text + "}";
}

const std::string kAccount = R"("owner":)" + kO + R"(,"account_ref":"r","expected_version":3)";
const std::string kTab = R"("owner":)" + kO + R"(,"chat_id":"c","tab_id":"t")";
const std::string kRunUse = R"("owner":)" + kO + R"(,"run_id":"run","use_ref":"u","human_confirmed":true)";
const std::string kPreparation = R"("owner":)" + kO +
                                 R"(,"chat_id":"c","run_id":"run","account_ref":"r","expected_version":3,)"
                                 R"("destination_ref":"d","mode":"hitl","surface":"in_app")";

std::vector<Case> saved_login_cases() {
  const std::string owner = R"("owner":)" + kO;
  return {
      {"bulk delete", with("delete_accounts", owner + R"(,"accounts":[{"account_ref":"r","expected_version":0}])"),
       Expect::exact},
      {"bulk delete, empty list (the entry refuses)", with("delete_accounts", owner + R"(,"accounts":[])"),
       Expect::exact},
      {"bulk delete, a selection in array form",
       with("delete_accounts", owner + R"(,"accounts":[["r",1]])"), Expect::reads},
      {"bulk delete, selection with a third key",
       with("delete_accounts", owner + R"(,"accounts":[{"account_ref":"r","expected_version":1,"x":1}])"),
       Expect::refused},
      {"bulk delete, selection without version", with("delete_accounts", owner + R"(,"accounts":[{"account_ref":"r"}])"),
       Expect::refused},
      {"bulk delete, accounts an object", with("delete_accounts", owner + R"(,"accounts":{})"), Expect::refused},
      {"dismiss", with("browser_dismiss", kTab), Expect::exact},
      {"offer", with("browser_offer", kTab + R"(,"save_and_fill":false)"), Expect::exact},
      {"offer, switch left out", with("browser_offer", kTab), Expect::reads},
      {"offer, switch as a number", with("browser_offer", kTab + R"(,"save_and_fill":0)"), Expect::refused},
      {"decision", with("browser_decision", kTab + R"(,"offer_ref":"o","decision":"save","account_label":"Mail")"),
       Expect::exact},
      {"decision, any word reads", with("browser_decision", kTab + R"(,"offer_ref":"o","decision":"Confirm_google_account","account_label":"")"),
       Expect::exact},
      {"decision, five values", R"(["browser_decision",)" + kO + R"(,"c","t","o","dismiss"])", Expect::reads},
      {"decision, label null", with("browser_decision", kTab + R"(,"offer_ref":"o","decision":"save","account_label":null)"),
       Expect::reads},
      {"decision, four values", R"(["browser_decision",)" + kO + R"(,"c","t","o"])", Expect::refused},
      {"use", with("browser_use", kTab + R"(,"account_ref":"r","expected_version":3,"destination_ref":"d","automatic":true)"),
       Expect::exact},
      {"use, automatic 1",
       with("browser_use", kTab + R"(,"account_ref":"r","expected_version":3,"destination_ref":"d","automatic":1)"),
       Expect::refused},
      {"use, automatic as text",
       with("browser_use", kTab + R"(,"account_ref":"r","expected_version":3,"destination_ref":"d","automatic":"true")"),
       Expect::refused},
      {"status", with("status", owner + R"(,"chat_id":"c","surface":"chrome")"), Expect::exact},
      {"status, owner alone", with("status", owner), Expect::reads},
      {"status, chat null", with("status", owner + R"(,"chat_id":null)"), Expect::reads},
      {"status, surface null", with("status", owner + R"(,"surface":null)"), Expect::refused},
      {"status, surface in capitals", with("status", owner + R"(,"surface":"CHROME")"), Expect::refused},
      {"status, surface by position", with("status", owner + R"(,"surface":2)"), Expect::refused},
      {"status, without owner", with("status", ""), Expect::refused},
      {"enrollment", with("prepare_enrollment", owner + R"(,"destination_ref":"d","account_label":"Mail")"),
       Expect::exact},
      {"update", with("update", kAccount), Expect::exact},
      {"protected action", with("prepare_protected_action", kAccount + R"(,"action_kind":"copy_password")"),
       Expect::exact},
      {"protected action, another kind", with("prepare_protected_action", kAccount + R"(,"action_kind":"show_password")"),
       Expect::refused},
      {"revoke", with("revoke", kAccount), Expect::exact},
      {"delete", with("delete", kAccount), Expect::exact},
      {"delete, a key of another action", with("delete", kAccount + R"(,"chat_id":"c")"), Expect::refused},
      {"delete, camel-case key", with("delete", owner + R"(,"accountRef":"r","expected_version":3)"),
       Expect::refused},
      {"delete, version repeated with the same value", with("delete", kAccount + R"(,"expected_version":3)"),
       Expect::refused},
      {"delete, two values", R"(["delete",)" + kO + R"(,"r"])", Expect::refused},
      {"delete, four values", R"(["delete",)" + kO + R"(,"r",3,null])", Expect::refused},
      {"recover", with("recover", kAccount), Expect::exact},
      {"enable", with("enable", kAccount), Expect::exact},
      {"rename", with("rename", kAccount + R"(,"account_label":"Mail")"), Expect::exact},
      {"rename, action last", "{" + kAccount + R"(,"account_label":"Mail","action":"rename"})", Expect::reads},
      {"rename, label null", with("rename", kAccount + R"(,"account_label":null)"), Expect::refused},
      {"rebind", with("rebind", kAccount + R"(,"destination_ref":"d")"), Expect::exact},
      {"reset", with("prepare_browser_reset", owner), Expect::exact},
      {"reset completion", with("complete_browser_reset", owner + R"(,"operation_id":"op")"), Expect::exact},
      {"accounts", with("accounts", owner + R"(,"chat_id":"c","destination_ref":"d","surface":"all")"),
       Expect::exact},
      {"accounts, surface as a one-key object",
       with("accounts", owner + R"(,"chat_id":"c","destination_ref":"d","surface":{"native_app":null})"),
       Expect::reads},
      {"accounts, surface object with an empty object",
       with("accounts", owner + R"(,"chat_id":"c","destination_ref":"d","surface":{"native_app":{}})"),
       Expect::refused},
      {"accounts, surface without underscore",
       with("accounts", owner + R"(,"chat_id":"c","destination_ref":"d","surface":"inapp")"), Expect::refused},
      {"sign-in preparation", with("prepare_sign_in", kPreparation), Expect::exact},
      {"sign-in preparation, mode in capitals",
       with("prepare_sign_in", owner + R"(,"chat_id":"c","run_id":"run","account_ref":"r","expected_version":3,)"
                                       R"("destination_ref":"d","mode":"HITL","surface":"in_app")"),
       Expect::refused},
      {"sign-in", with("execute_sign_in", kRunUse), Expect::exact},
      {"sign-in, confirmation null",
       with("execute_sign_in", owner + R"(,"run_id":"run","use_ref":"u","human_confirmed":null)"), Expect::refused},
      {"cancel use", with("cancel_use", owner + R"(,"run_id":"run")"), Expect::exact},
      {"purge", with("purge_profile", owner), Expect::exact},
      {"invalidate", with("invalidate_enrollment", ""), Expect::exact},
      {"invalidate with an owner", with("invalidate_enrollment", owner), Expect::refused},
      {"invalidate with a value", R"(["invalidate_enrollment",null])", Expect::refused},
  };
}

TEST(ManagementRequestReading, SavedLoginsAndSignIn) { expect_cases(saved_login_cases()); }

TEST(ManagementRequestReading, SavedLoginDefaultsAndOptionalKeys) {
  const std::string owner = R"("owner":)" + kO;
  auto status = read(with("status", owner));
  ASSERT_TRUE(status);
  EXPECT_EQ(std::get<LoginStatus>(*status).surface, CredentialSurface::all);
  EXPECT_FALSE(std::get<LoginStatus>(*status).chat_id);

  for (const auto* members : {"", R"(,"save_and_fill":null)"}) {
    auto offer = read(with("browser_offer", kTab + members));
    ASSERT_TRUE(offer);
    EXPECT_TRUE(std::get<BrowserOffer>(*offer).saves_and_fills());
  }
  auto use = read(R"(["browser_use",)" + kO + R"(,"c","t","r",3,"d"])");
  ASSERT_TRUE(use);
  EXPECT_FALSE(std::get<BrowserUse>(*use).is_automatic());

  auto decision = read(R"(["browser_decision",)" + kO + R"(,"c","t","o","confirm_google_account"])");
  ASSERT_TRUE(decision);
  EXPECT_FALSE(std::get<BrowserDecision>(*decision).account_label);

  // Where "action" stands does not matter.
  EXPECT_EQ(json::write(*read("{" + kAccount + R"(,"account_label":"Mail","action":"rename"})")),
            json::write(*read(with("rename", kAccount + R"(,"account_label":"Mail")"))));
}

std::vector<Case> autofill_cases() {
  const std::string owner = R"("owner":)" + kO;
  const std::string contact = owner + R"(,"contact_ref":"cr","expected_version":3)";
  const std::string form = R"(,"host_generation":2,"document_id":"doc","binding_id":"b","origin":"https://shop.example")";
  const std::string record = R"(,"record_ref":"rr","expected_version":3)";
  const std::string agent = owner + R"(,"chat_id":"c","run_id":"run","tab_id":"t")";
  return {
      {"contacts", with("contacts_status", owner), Expect::exact},
      {"contact add", with("contact_prepare_add", owner), Expect::exact},
      {"contact edit", with("contact_prepare_edit", contact), Expect::exact},
      {"contact delete", with("contact_delete", contact), Expect::exact},
      {"contact delete, largest version",
       with("contact_delete", owner + R"(,"contact_ref":"cr","expected_version":18446744073709551615)"),
       Expect::exact},
      {"contact delete, version 2^64",
       with("contact_delete", owner + R"(,"contact_ref":"cr","expected_version":18446744073709551616)"),
       Expect::refused},
      {"contact delete, version -1", with("contact_delete", owner + R"(,"contact_ref":"cr","expected_version":-1)"),
       Expect::refused},
      {"contact delete, version 1.5", with("contact_delete", owner + R"(,"contact_ref":"cr","expected_version":1.5)"),
       Expect::refused},
      {"contact delete, version 1e3", with("contact_delete", owner + R"(,"contact_ref":"cr","expected_version":1e3)"),
       Expect::refused},
      {"contact delete, version as text", with("contact_delete", owner + R"(,"contact_ref":"cr","expected_version":"3")"),
       Expect::refused},
      {"contact delete, version missing", with("contact_delete", owner + R"(,"contact_ref":"cr")"), Expect::refused},
      {"contact delete, two values", R"(["contact_delete",)" + kO + R"(,"cr"])", Expect::refused},
      {"contact probe", with("contact_browser_probe", kTab), Expect::exact},
      {"contact probe, empty chat reads", with("contact_browser_probe", owner + R"(,"chat_id":"","tab_id":"t")"),
       Expect::exact},
      {"contact probe, camel-case tab", with("contact_browser_probe", owner + R"(,"chat_id":"c","tabId":"t")"),
       Expect::refused},
      {"contact fill", with("contact_browser_fill", kTab + R"(,"contact_ref":"cr","expected_version":3)" + form),
       Expect::exact},
      {"structured status", with("structured_autofill_status", owner + R"(,"category":"travel")"), Expect::exact},
      {"structured status, category as a one-key object",
       with("structured_autofill_status", owner + R"(,"category":{"travel":null})"), Expect::reads},
      {"structured status, capital category", with("structured_autofill_status", owner + R"(,"category":"Payments")"),
       Expect::refused},
      {"structured status, singular category", with("structured_autofill_status", owner + R"(,"category":"payment")"),
       Expect::refused},
      {"structured status, category by position", with("structured_autofill_status", owner + R"(,"category":0)"),
       Expect::refused},
      {"structured status, the agent's category",
       with("structured_autofill_status", owner + R"(,"category":"contact_info")"), Expect::refused},
      {"structured status, security switch",
       with("structured_autofill_status", owner + R"(,"category":"payments","security_code":true)"), Expect::refused},
      {"structured add", with("structured_autofill_prepare_add", owner + R"(,"category":"vehicles","security_code":true)"),
       Expect::exact},
      {"structured add, switch left out", R"(["structured_autofill_prepare_add",)" + kO + R"(,"payments"])",
       Expect::reads},
      {"structured add, switch as text",
       with("structured_autofill_prepare_add", owner + R"(,"category":"payments","security_code":"true")"),
       Expect::refused},
      {"structured edit",
       with("structured_autofill_prepare_edit", owner + R"(,"category":"payments")" + record + R"(,"security_code":false)"),
       Expect::exact},
      {"structured purge", with("structured_autofill_purge_security_codes", owner), Expect::exact},
      {"structured delete", with("structured_autofill_delete", owner + R"(,"category":"identity_documents")" + record),
       Expect::exact},
      {"payment probe", with("payment_browser_probe", kTab), Expect::exact},
      {"payment fill", with("payment_browser_fill", kTab + record + form + R"(,"security_code":true)"), Expect::exact},
      {"payment fill, switch left out", with("payment_browser_fill", kTab + record + form), Expect::reads},
      {"payment fill, generation negative",
       with("payment_browser_fill", kTab + record +
                                        R"(,"host_generation":-2,"document_id":"doc","binding_id":"b","origin":"o")"),
       Expect::refused},
      {"agent records", with("agent_autofill_records", agent + R"(,"category":"contact_info")"), Expect::exact},
      {"agent records, a structured category",
       with("agent_autofill_records", agent + R"(,"category":"identity_documents")"), Expect::refused},
      {"agent preparation", with("prepare_agent_autofill", agent + R"(,"category":"payments")" + record + R"(,"mode":"kelto")"),
       Expect::exact},
      {"agent preparation, mode capitalised",
       with("prepare_agent_autofill", agent + R"(,"category":"payments")" + record + R"(,"mode":"Kelto")"),
       Expect::refused},
      {"agent fill", with("execute_agent_autofill", kRunUse), Expect::exact},
      {"agent fill, confirmation 1",
       with("execute_agent_autofill", owner + R"(,"run_id":"run","use_ref":"u","human_confirmed":1)"),
       Expect::refused},
      {"agent fill, confirmation as text",
       with("execute_agent_autofill", owner + R"(,"run_id":"run","use_ref":"u","human_confirmed":"true")"),
       Expect::refused},
  };
}

TEST(ManagementRequestReading, ContactsAndAutofill) {
  expect_cases(autofill_cases());
  const std::string owner = R"("owner":)" + kO;

  for (const auto* members : {"", R"(,"security_code":null)", R"(,"security_code":false)"}) {
    auto add = read(with("structured_autofill_prepare_add", owner + R"(,"category":"payments")" + members));
    ASSERT_TRUE(add);
    EXPECT_FALSE(std::get<StructuredAutofillPrepareAdd>(*add).takes_security_code());
  }
  // The four categories are the structured record kinds the broker stores.
  for (std::size_t i = 0; i < credentials::lifecycle::kStructuredKinds.size(); ++i) {
    EXPECT_EQ(json::enum_names<AutofillCategory>[i], credentials::lifecycle::kStructuredKinds[i]);
  }
}

std::vector<Case> import_phone_cases() {
  const std::string owner = R"("owner":)" + kO;
  const std::string intent = R"("intent":)" + kIntent;
  const std::string grant = R"(,"grant_id":"g")";
  auto intent_with = [&](std::string_view from, std::string_view to) {
    std::string text = kIntent;
    text.replace(text.find(from), from.size(), to);
    return R"("intent":)" + text;
  };
  auto configuration_with = [&](std::string_view from, std::string_view to) {
    std::string text = kConfiguration;
    text.replace(text.find(from), from.size(), to);
    return owner + R"(,"configuration":)" + text;
  };
  return {
      {"providers", with("command_network_status", owner), Expect::exact},
      {"provider edit",
       with("command_network_prepare", owner + R"(,"configuration":)" + kConfiguration +
                                           R"(,"provider_ref":"p","expected_version":2)"),
       Expect::exact},
      {"new provider", with("command_network_prepare", owner + R"(,"configuration":)" + kConfiguration), Expect::reads},
      {"new provider, reference null",
       with("command_network_prepare", owner + R"(,"configuration":)" + kConfiguration + R"(,"provider_ref":null)"),
       Expect::reads},
      {"provider, a token beside", with("command_network_prepare", owner + R"(,"configuration":)" + kConfiguration +
                                                                       R"(,"token":"ghp_secret")"),
       Expect::refused},
      {"provider, kind in capitals", with("command_network_prepare", configuration_with("\"github\"", "\"GitHub\"")),
       Expect::refused},
      {"provider, method capitalised",
       with("command_network_prepare", configuration_with("\"bearer\"", "\"Bearer\"")), Expect::refused},
      {"provider, port past 65535", with("command_network_prepare", configuration_with("443", "70000")),
       Expect::refused},
      {"provider, destination with a fifth key",
       with("command_network_prepare", configuration_with("\"methods\":[\"GET\"]", R"("methods":["GET"],"x":1)")),
       Expect::refused},
      {"provider, no header keys",
       with("command_network_prepare",
            configuration_with(R"(,"header_name":"x-token","value_prefix":"Key ")", "")), Expect::reads},
      {"provider delete", with("command_network_delete", owner + R"(,"provider_ref":"p","expected_version":2)"),
       Expect::exact},
      {"provider delete, no version", with("command_network_delete", owner + R"(,"provider_ref":"p")"),
       Expect::refused},
      {"import ticket", with("password_import_ticket", owner), Expect::exact},
      {"recent imports", with("password_import_recent", owner), Expect::exact},
      {"import status", with("password_import_status", owner + R"(,"operation_id":"")"), Expect::exact},
      {"import confirm", with("password_import_confirm", owner + R"(,"operation_id":"op")"), Expect::exact},
      {"import cancel", with("password_import_cancel", owner + R"(,"operation_id":"op")"), Expect::exact},
      {"import cancel, owner alone", R"(["password_import_cancel",)" + kO + "]", Expect::refused},
      {"import cancel, a third value", R"(["password_import_cancel",)" + kO + R"(,"op","x"])", Expect::refused},
      {"import cancel, owner as four texts", R"(["password_import_cancel",["p","a","t","w"],"op"])", Expect::reads},
      {"import cancel, owner as three texts", R"(["password_import_cancel",["p","a","t"],"op"])", Expect::refused},
      {"bind imported",
       with("bind_imported", owner + R"(,"chat_id":"c","account_ref":"r","expected_version":3,"destination_ref":"d")"),
       Expect::exact},
      {"phone delete grant", with("mobile_delete_prepare", intent), Expect::exact},
      {"phone delete", with("mobile_delete_execute", intent + grant), Expect::exact},
      {"phone delete state", with("mobile_delete_status", intent), Expect::exact},
      {"phone contact grant", with("mobile_contact_delete_prepare", intent), Expect::exact},
      {"phone contact delete", with("mobile_contact_delete_execute", intent + grant), Expect::exact},
      {"phone contact state", with("mobile_contact_delete_status", intent), Expect::exact},
      {"phone record grant", with("mobile_structured_delete_prepare", intent + R"(,"category":"payments")"),
       Expect::exact},
      {"phone record delete", with("mobile_structured_delete_execute", intent + R"(,"category":"travel")" + grant),
       Expect::exact},
      {"phone record state", with("mobile_structured_delete_status", intent + R"(,"category":"vehicles")"),
       Expect::exact},
      {"phone record, no category", with("mobile_structured_delete_status", intent), Expect::refused},
      {"intent without pairing key", with("mobile_delete_prepare", intent_with(R"(,"pairing_key_id":"k")", "")),
       Expect::refused},
      {"intent, relay scope without account",
       with("mobile_delete_prepare", intent_with(R"("account_id":"a",)", "")), Expect::refused},
      {"intent, relay scope with a fourth key",
       with("mobile_delete_prepare", intent_with(R"("workspace_id":"w"})", R"("workspace_id":"w","profile_id":"p"})")),
       Expect::refused},
      {"intent, owner with a fifth key",
       with("mobile_delete_prepare", intent_with(R"("workspace_id":"w"},"relay)", R"("workspace_id":"w","x":1},"relay)")),
       Expect::refused},
      {"intent, version as text", with("mobile_delete_prepare", intent_with("\"expected_version\":3", R"("expected_version":"3")")),
       Expect::refused},
      {"intent with an extra key", with("mobile_delete_prepare", intent_with(R"("pairing_key_id":"k")", R"("pairing_key_id":"k","note":"")")),
       Expect::refused},
      {"intent null", with("mobile_delete_status", R"("intent":null)"), Expect::refused},
      {"password change", with("request_password_change", kAccount), Expect::exact},
      {"password changes enabled", with("enable_password_changes", kAccount), Expect::exact},
      {"password change recovery", with("recover_password_change", kAccount), Expect::exact},
      {"tool change preparation", with("prepare_password_change", kPreparation), Expect::exact},
      {"tool change preparation, no surface",
       with("prepare_password_change", owner + R"(,"chat_id":"c","run_id":"run","account_ref":"r","expected_version":3,)"
                                               R"("destination_ref":"d","mode":"hitl")"),
       Expect::refused},
      {"tool change preparation, surface null",
       with("prepare_password_change", owner + R"(,"chat_id":"c","run_id":"run","account_ref":"r","expected_version":3,)"
                                               R"("destination_ref":"d","mode":"hitl","surface":null)"),
       Expect::refused},
      {"tool change", with("execute_password_change", kRunUse), Expect::exact},
      {"tool change, confirmation 1",
       with("execute_password_change", owner + R"(,"run_id":"run","use_ref":"u","human_confirmed":1)"),
       Expect::refused},
  };
}

TEST(ManagementRequestReading, ImportPasswordChangePhoneAndCommandNetwork) {
  expect_cases(import_phone_cases());
  const std::string intent = R"("intent":)" + kIntent;
  // One phone request reads alike for its grant and its state.
  auto prepare = read(with("mobile_delete_prepare", intent));
  auto status = read(with("mobile_delete_status", intent));
  ASSERT_TRUE(prepare && status);
  EXPECT_EQ(std::get<MobileDeletePrepare>(*prepare).intent, std::get<MobileDeleteStatus>(*status).intent);
  EXPECT_EQ(std::get<MobileDeleteStatus>(*status).intent.pairing_key_id, "k");
}

// Every action has a good request in one of the family tables.
TEST(ManagementRequestReading, EveryActionIsReadByOneOfTheTables) {
  std::set<std::string_view> actions;
  for (const auto& table : {saved_login_cases(), autofill_cases(), import_phone_cases()}) {
    for (const auto& c : table) {
      if (c.expect == Expect::refused) continue;
      if (auto request = read(c.text)) actions.insert(action_of(*request));
    }
  }
  for (auto action : kActions) EXPECT_TRUE(actions.contains(action)) << action;
  EXPECT_EQ(kActions.front(), "command_network_status");
  EXPECT_EQ(kActions[8], "status");
  EXPECT_EQ(kActions.back(), "invalidate_enrollment");
}

TEST(ManagementRequestReading, TheEnvelopeOfARequest) {
  const std::string owner = R"("owner":)" + kO;
  testing::expect_cases({
      {"action alone", line(R"({"action":"invalidate_enrollment"})"), true},
      {"array of the action alone", line(R"(["invalidate_enrollment"])"), true},
      {"by operation index",
       testing::envelope(R"("operation":5,"request":{"action":"invalidate_enrollment"})"), true},
      {"request twice", request("credential_management",
                                R"("request":{"action":"invalidate_enrollment"},"request":{"action":"invalidate_enrollment"})"),
       false},
      {"request missing", request("credential_management"), false},
      {"action by position", line(R"({"action":61})"), false},
      {"array with the action by position", line("[61]"), false},
      {"action in capitals", line(R"({"action":"Invalidate_enrollment"})"), false},
      {"action with a trailing blank", line(R"({"action":"invalidate_enrollment "})"), false},
      {"action twice", line(R"({"action":"invalidate_enrollment","action":"invalidate_enrollment"})"), false},
      {"no action", line("{" + owner + "}"), false},
      {"action null", line(R"({"action":null})"), false},
      {"payload nested under a key", line(R"({"action":"status","payload":{)" + owner + "}}"), false},
      {"request a string", line(R"("status")"), false},
  });
}

TEST(ManagementRequestLine, ABadRequestGetsOneRefusalAndNoAdmission) {
  ControlSession session;
  const std::string policy(session.bridge().tokens.policy.reveal());
  const std::string owner = R"("owner":)" + kO;
  for (const auto& [text, reason] : std::vector<std::pair<std::string, std::string>>{
           {with("delete", R"("owner":)" + kO + R"(,"account_ref":"r","expected_version":3,"note":"x")"),
            "runtime_control_request_invalid"},
           {with("status", owner + R"(,"surface":null)"), "runtime_control_request_invalid"},
           // Read, then refused by the entry that is not wired yet.
           {with("status", owner), "credential_owner_unavailable"},
       }) {
    SCOPED_TRACE(text);
    LoopbackConnection connection(session.port(Lane::runtime_control));
    connection.send(session.request(policy, "credential_management", "\"request\":" + text) + "\n");
    // The refusal follows the line at once, with the sending side still
    // open, as an answer does.
    auto answer = connection.read_line(std::chrono::seconds(2));
    ASSERT_TRUE(answer);
    auto value = json::parse(*answer);
    ASSERT_TRUE(value);
    EXPECT_EQ(reason_of(*value), reason);
    // The refusal names no key of the request.
    EXPECT_EQ(answer->find("surface"), std::string::npos);
    EXPECT_EQ(answer->find("note"), std::string::npos);
    // The first line is the refusal, so no admission line came before it;
    // and none follows.
    EXPECT_FALSE(connection.read_line(std::chrono::milliseconds(100)));
  }
}

}  // namespace
}  // namespace kelto::runtime_control
