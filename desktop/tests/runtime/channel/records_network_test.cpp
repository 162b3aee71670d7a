#include <gtest/gtest.h>

#include <string>

#include "request_fixtures.hpp"
#include "request_support.hpp"
#include "runtime/channel/families/local_tools/network_records.hpp"
#include "runtime/channel/families/local_tools/terminal_records.hpp"
#include "runtime/channel/protocol/wire_request.hpp"

namespace kelto::runtime_control {
namespace {

using testing::admission;
using testing::expect_cases;
using testing::policy;
using testing::read_payload;
using testing::request;
using testing::terminal_start_object;

// "terminal_start_managed" around an admission value.
std::string with_admission(const std::string& admission_text) {
  return request("terminal_start_managed",
                 R"("request":)" + terminal_start_object() + R"(,"admission":)" + admission_text);
}

std::string with_policy(std::string_view extra) { return with_admission(admission(policy(extra))); }

TEST(RecordsNetwork, AdmissionKeysArePresentOrTheRequestIsRefused) {
  std::vector<testing::RequestCase> cases = {
      {"all keys", with_admission(admission()), true},
      {"task epoch null", with_admission(admission({}, R"(,"task_epoch":null)")), true},
      {"task epoch given", with_admission(admission({}, R"(,"task_epoch":"e")")), true},
      {"task epoch a number", with_admission(admission({}, R"(,"task_epoch":1)")), false},
      {"unknown key", with_admission(admission({}, R"(,"extra":1)")), false},
      {"key in other case", with_admission(admission({}, R"(,"Run_id":"run")")), false},
      {"admission null", with_admission("null"), false},
  };
  // Every key but the task epoch is required.
  for (std::string key : {"owner", "runtime_session_id", "native_owner_revision", "terminal_session_id",
                          "terminal_generation", "run_id", "command_id", "policy_revision", "policy"}) {
    auto text = admission();
    auto at = text.find("\"" + key + "\":");
    ASSERT_NE(at, std::string::npos) << key;
    // Renaming the key makes it unknown and leaves the original missing.
    text.insert(at + 1, "x_");
    cases.push_back({"missing " + key, with_admission(text), false});
  }
  expect_cases(cases);

  auto none = read_payload<ManagedTerminalStart>(with_admission(admission()));
  auto null = read_payload<ManagedTerminalStart>(with_admission(admission({}, R"(,"task_epoch":null)")));
  EXPECT_FALSE(none.admission.task_epoch);
  EXPECT_FALSE(null.admission.task_epoch);
  EXPECT_EQ(none.admission.owner.workspace_id, "w");
  EXPECT_EQ(none.admission.policy_revision, 7u);
}

TEST(RecordsNetwork, PolicyDefaultsEnumerationsAndPorts) {
  expect_cases({
      {"request mode null", with_policy(R"(,"request_mode":null)"), false},
      {"request mode upper case", with_policy(R"(,"request_mode":"READ_ONLY")"), false},
      {"request mode as unit object", with_policy(R"(,"request_mode":{"read_only":null})"), true},
      {"request mode object with two keys", with_policy(R"(,"request_mode":{"read_only":null,"all":null})"), false},
      {"request rules empty", with_policy(R"(,"request_rules":[])"), true},
      {"request rules null", with_policy(R"(,"request_rules":null)"), false},
      {"destinations empty", with_admission(admission(R"({"default_decision":"ask","destinations":[]})")), true},
      {"destinations missing", with_admission(admission(R"({"default_decision":"ask"})")), false},
      {"default decision unknown", with_admission(admission(R"({"default_decision":"maybe","destinations":[]})")),
       false},
  });
  auto port = [](std::string_view value) {
    return with_admission(admission(R"({"default_decision":"deny","destinations":[{"host":"h","port":)" +
                                    std::string(value) + R"(,"decision":"ask"}]})"));
  };
  expect_cases({
      {"port 65535", port("65535"), true},
      {"port 0", port("0"), true},
      {"port 65536", port("65536"), false},
      {"port -1", port("-1"), false},
      {"port 80.5", port("80.5"), false},
      {"port 8e1", port("8e1"), false},
      {"port as text", port("\"80\""), false},
  });

  auto defaulted = read_payload<ManagedTerminalStart>(with_policy(""));
  EXPECT_EQ(defaulted.admission.policy.request_mode, RequestMode::all);
  EXPECT_TRUE(defaulted.admission.policy.request_rules.empty());
  EXPECT_FALSE(defaulted.admission.policy.destinations[0].private_address);
  auto unit = read_payload<ManagedTerminalStart>(with_policy(R"(,"request_mode":{"read_only":null})"));
  EXPECT_EQ(unit.admission.policy.request_mode, RequestMode::read_only);
}

TEST(RecordsNetwork, DestinationAndRequestRuleKeys) {
  auto destination = [](std::string_view rule) {
    return with_admission(admission(R"({"default_decision":"deny","destinations":[)" + std::string(rule) + "]}"));
  };
  expect_cases({
      {"host twice, equal", destination(R"({"host":"h","host":"h","port":1,"decision":"deny"})"), false},
      {"key differing in case", destination(R"({"host":"h","Host":"h","port":1,"decision":"deny"})"), false},
      {"private address null", destination(R"({"host":"h","port":1,"decision":"deny","private_address":null})"),
       false},
      {"rule as array ending early", destination(R"(["h",1,"deny"])"), true},
      {"rule as array too long", destination(R"(["h",1,"deny",true,1])"), false},
  });

  auto rules = read_payload<ManagedTerminalStart>(with_policy(
      R"(,"request_rules":[{"host":"h","port":443,"methods":["GET"],"path_prefixes":["/"],)"
      R"("query":{"b":["1"],"a":["2"],"b":["3","4"]},"headers":{}}])"));
  ASSERT_EQ(rules.admission.policy.request_rules.size(), 1u);
  const auto& query = rules.admission.policy.request_rules[0].query;
  ASSERT_EQ(query.size(), 2u);
  EXPECT_EQ(query.begin()->first, "a");
  EXPECT_EQ(query.at("b"), (std::vector<std::string>{"3", "4"}));

  expect_cases({
      {"query value not a list",
       with_policy(R"(,"request_rules":[{"host":"h","port":1,"methods":[],"path_prefixes":[],"query":{"a":"b"}}])"),
       false},
      {"methods missing", with_policy(R"(,"request_rules":[{"host":"h","port":1,"path_prefixes":[]}])"), false},
  });
}

TEST(RecordsNetwork, ConjunctsNestWithoutALimitOfTheReader) {
  // Three levels of conjuncts: refusing them is the validator's business.
  const std::string leaf = R"({"default_decision":"deny","destinations":[]})";
  const std::string level2 = R"({"default_decision":"deny","destinations":[],"conjuncts":[)" + leaf + "]}";
  const std::string level1 = R"({"default_decision":"deny","destinations":[],"conjuncts":[)" + level2 + "]}";
  auto start = read_payload<ManagedTerminalStart>(with_policy(R"(,"conjuncts":[)" + level1 + "]"));
  const auto& policy = start.admission.policy;
  ASSERT_EQ(policy.conjuncts.size(), 1u);
  ASSERT_EQ(policy.conjuncts[0].conjuncts.size(), 1u);
  EXPECT_EQ(policy.conjuncts[0].conjuncts[0].conjuncts.size(), 1u);
}

TEST(RecordsNetwork, AdmissionInItsArrayForm) {
  const std::string positional_policy = R"(["deny",[["h",443,"allow"]]])";
  const std::string ten = R"([null,["p","a","t","w"],"rs","rev","ts",3,"run","cmd",7,)" + positional_policy + "]";
  const std::string nine = R"(["epoch",["p","a","t","w"],"rs","rev","ts",3,"run","cmd",7])";
  expect_cases({
      {"ten values in key order", with_admission(ten), true},
      {"nine values, policy missing", with_admission(nine), false},
      {"eleven values", with_admission(ten.substr(0, ten.size() - 1) + ",1]"), false},
  });
  auto start = read_payload<ManagedTerminalStart>(with_admission(ten));
  EXPECT_EQ(start.admission.owner.tenant_id, "t");
  EXPECT_EQ(start.admission.policy.destinations.at(0).port, 443);

  // The named reader of other records takes the same forms.
  auto value = json::parse(ten).value();
  auto admission_read = read_command_network_admission(value);
  ASSERT_TRUE(admission_read) << admission_read.error();
  EXPECT_EQ(admission_read->command_id, "cmd");
  auto policy_value = json::parse(R"({"default_decision":"ask"})").value();
  EXPECT_FALSE(read_managed_network_policy(policy_value));
}

TEST(RecordsNetwork, UserVariablesAreSecretsWipedEvenWhenALaterKeyFails) {
  const std::string env = R"(,"user_environment":{"revision":"r","variables":[)"
                          R"({"name":"A","value":"hunter2-secret-value-long-enough"},)"
                          R"({"name":"B","value":"b","secret_revision":null},{"name":"C","value":"c"}]})";
  auto start = read_payload<payload::TerminalStart>(request("terminal_start", std::string(testing::kTerminalStartFields) + env));
  ASSERT_TRUE(start.user_environment);
  ASSERT_EQ(start.user_environment->variables.size(), 3u);
  EXPECT_EQ(start.user_environment->variables[0].value.reveal(), "hunter2-secret-value-long-enough");
  EXPECT_FALSE(start.user_environment->variables[1].secret_revision);
  EXPECT_FALSE(start.user_environment->variables[2].secret_revision);

  // Reading stops at the unknown key of the second variable; the value read
  // before it leaves nothing in the buffered request.
  auto buffered = json::parse(R"({"revision":"r","variables":[{"name":"A","value":"hunter2-secret-value-long-enough"},)"
                              R"({"name":"B","value":"b","x":1}]})")
                      .value();
  EXPECT_FALSE(json::read<UserEnvironment>(buffered));
  EXPECT_EQ(json::write(buffered).find("hunter2"), std::string::npos);
}

}  // namespace
}  // namespace kelto::runtime_control
