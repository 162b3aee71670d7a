#include <gtest/gtest.h>

#include <string>

#include "response_support.hpp"
#include "runtime/channel/families/browser/browser_responses.hpp"

namespace kelto::runtime_control {
namespace {

using testing::answer;

TEST(ResponsesBrowser, ChromeAndRegistrationAnswersOmitWhatIsUnknown) {
  ChromeResponse launched{"launched", "chrome_launched", std::nullopt, std::nullopt, "/opt/chrome", "https://a/", "window"};
  EXPECT_EQ(answer(launched),
            R"({"kind":"chrome","status":"launched","reason_code":"chrome_launched","executable":"/opt/chrome",)"
            R"("url":"https://a/","launch_mode":"window"})");
  launched.exit_code = 1;
  launched.pid = 42;
  EXPECT_EQ(answer(launched),
            R"({"kind":"chrome","status":"launched","reason_code":"chrome_launched","pid":42,"exit_code":1,)"
            R"("executable":"/opt/chrome","url":"https://a/","launch_mode":"window"})");

  ChromeNativeHostResponse native{"ok", "chrome_native_host_configured", true, "host", "ext", std::nullopt, {}};
  EXPECT_EQ(answer(native),
            R"({"kind":"chrome_native_host","status":"ok","reason_code":"chrome_native_host_configured",)"
            R"("configured":true,"native_host_name":"host","extension_id":"ext","targets":[]})");
  native.web_store_url = "https://store/";
  native.targets = {"chrome"};
  EXPECT_EQ(answer(native),
            R"({"kind":"chrome_native_host","status":"ok","reason_code":"chrome_native_host_configured",)"
            R"("configured":true,"native_host_name":"host","extension_id":"ext","web_store_url":"https://store/",)"
            R"("targets":["chrome"]})");
  BrowserImportHelperHostResponse helper{"ok", "r", false, "h", "e", {}};
  EXPECT_EQ(answer(helper),
            R"({"kind":"browser_import_helper_host","status":"ok","reason_code":"r","configured":false,)"
            R"("native_host_name":"h","extension_id":"e","targets":[]})");
}

TEST(ResponsesBrowser, DecisionAnswersWriteNullsAndEmptyLists) {
  BrowserTaskAuthorityResponse authority;
  authority.readiness = "blocked";
  authority.root_run_id = "root";
  authority.reason_code = "browser_task_source_missing";
  authority.diagnosis = "The task has no source.";
  EXPECT_EQ(answer(authority),
            R"({"kind":"browser_task_authority","readiness":"blocked","root_run_id":"root","epoch":null,"source":null,)"
            R"("member_executions":[],"dormant_ancestors":[],"reason_code":"browser_task_source_missing",)"
            R"("diagnosis":"The task has no source."})");
  authority.source = BrowserTaskLookup{{"p", "a", "t", "w"}, "e", "eo", "c", "r", std::nullopt};
  authority.member_executions = {{"m", "o", "c", 2}};
  authority.dormant_ancestors = {{"d", 9, "j"}};
  EXPECT_EQ(answer(authority),
            R"({"kind":"browser_task_authority","readiness":"blocked","root_run_id":"root","epoch":null,)"
            R"("source":{"owner":{"profile_id":"p","account_id":"a","tenant_id":"t","workspace_id":"w"},)"
            R"("execution_id":"e","execution_owner":"eo","chat_id":"c","run_id":"r","reservation_id":null},)"
            R"("member_executions":[{"run_id":"m","execution_owner":"o","chat_id":"c","execution_claim_revision":2}],)"
            R"("dormant_ancestors":[{"run_id":"d","execution_epoch":9,"join_id":"j"}],)"
            R"("reason_code":"browser_task_source_missing","diagnosis":"The task has no source."})");

  SchedulerResponse scheduler{true, "claimed", std::nullopt, "scheduler_policy_claimed", "Claimed."};
  EXPECT_EQ(answer(scheduler),
            R"({"kind":"scheduler","allowed":true,"decision":"claimed","retry_after_s":null,)"
            R"("reason_code":"scheduler_policy_claimed","diagnosis":"Claimed."})");

  GatewayResponse gateway{false, "refused", std::nullopt, std::nullopt, 12, "gateway_session_unknown", "Unknown."};
  EXPECT_EQ(answer(gateway),
            R"({"kind":"gateway","allowed":false,"decision":"refused","receipt_id":null,"cursor":null,)"
            R"("latest_cursor":12,"reason_code":"gateway_session_unknown","diagnosis":"Unknown."})");

  BrowserTaskPreparationResponse preparation;
  preparation.execution_id = "e";
  preparation.origins = std::vector<std::string>{};
  EXPECT_EQ(answer(preparation),
            R"({"kind":"browser_task_preparation","execution_id":"e","reservation_id":null,"source_origin":null,)"
            R"("origins":[],"session_kind":"","readiness":"","dispatch_certainty":"","reason_code":"","diagnosis":""})");
}

TEST(ResponsesBrowser, CarriedValuesAreWrittenAsHeld) {
  BrowserHostResponse host;
  host.host_generation = 3;
  host.response.contract_version = "kelto_browser_v1";
  host.response.ok = true;
  host.response.reason_code = "browser_ok";
  host.response.data = json::parse(R"({"tabs":[{"url":"u","id":1}],"count":1})").value();
  host.response.data.normalize();
  EXPECT_EQ(answer(host),
            R"({"kind":"browser","host_generation":3,"response":{"contract_version":"kelto_browser_v1","ok":true,)"
            R"("reason_code":"browser_ok","data":{"count":1,"tabs":[{"id":1,"url":"u"}]}}})");

  BrowserTaskCommandBindingResponse binding{json::parse(R"({"z":"a/b","a":null})").value()};
  EXPECT_EQ(answer(binding), R"({"kind":"browser_task_command_binding","binding":{"a":null,"z":"a/b"}})");
}

}  // namespace
}  // namespace kelto::runtime_control
