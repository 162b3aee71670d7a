#include "kelto_core/record.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kelto::testing {
namespace {

namespace json = kelto::json;

enum class Decision { allow, ask, deny };
enum class Mode { all, read_only };

struct Owner {
  std::string profile_id;
  std::string account_id;
  static constexpr auto keys = json::keys(json::required("profile_id", &Owner::profile_id),
                                          json::required("account_id", &Owner::account_id));
};

struct Rule {
  std::string host;
  std::uint16_t port{};
  Decision decision{};
  bool private_address = false;
  static constexpr auto keys = json::keys(json::required("host", &Rule::host),
                                          json::required("port", &Rule::port),
                                          json::required("decision", &Rule::decision),
                                          json::defaulted("private_address", &Rule::private_address));
};

struct Policy {
  Decision default_decision{};
  std::vector<Rule> destinations;
  Mode request_mode = Mode::all;
  std::map<std::string, std::vector<std::string>> query;
  std::vector<Policy> conjuncts;
  static constexpr auto keys = json::keys(json::required("default_decision", &Policy::default_decision),
                                          json::required("destinations", &Policy::destinations),
                                          json::defaulted("request_mode", &Policy::request_mode),
                                          json::defaulted("query", &Policy::query),
                                          json::defaulted("conjuncts", &Policy::conjuncts));
};

struct Admission {
  std::optional<std::string> task_epoch;
  Owner owner;
  std::uint64_t generation{};
  Policy policy;
  static constexpr auto keys = json::keys(json::nullable("task_epoch", &Admission::task_epoch),
                                          json::required("owner", &Admission::owner),
                                          json::required("generation", &Admission::generation),
                                          json::required("policy", &Admission::policy));
};

struct Variable {
  std::string name;
  SecretString value;
  std::optional<std::string> secret_revision;
  static constexpr auto keys = json::keys(json::required("name", &Variable::name),
                                          json::required("value", &Variable::value),
                                          json::nullable("secret_revision", &Variable::secret_revision));
};

struct UserEnvironment {
  std::vector<Variable> variables;
  static constexpr auto keys = json::keys(json::required("variables", &UserEnvironment::variables));
};

struct Inline {
  std::string id;
  static constexpr bool ignore_unknown_keys = true;
  static constexpr auto keys = json::keys(json::required("id", &Inline::id));
};

// A tagged request: {"action": "grant", "lease_ms": 5} or ["grant", 5].
struct Grant {
  static constexpr std::string_view tag = "grant";
  std::uint64_t lease_ms{};
  std::optional<std::string> label;
  static constexpr auto keys = json::keys(json::required("lease_ms", &Grant::lease_ms),
                                          json::nullable("label", &Grant::label));
};
struct RevokeAll {
  static constexpr std::string_view tag = "revoke_all";
  static constexpr auto keys = json::keys();
};
using Request = std::variant<Grant, RevokeAll>;

struct Carrier {
  Request request;
  static constexpr auto keys = json::keys(json::required("request", &Carrier::request));
};

}  // namespace
}  // namespace kelto::testing

template <>
inline constexpr auto kelto::json::enum_names<kelto::testing::Decision> =
    std::array{"allow", "ask", "deny"};
template <>
inline constexpr auto kelto::json::enum_names<kelto::testing::Mode> = std::array{"all", "read_only"};
template <>
inline constexpr std::string_view kelto::json::tag_key<kelto::testing::Request> = "action";

namespace kelto::testing {
namespace {

constexpr const char* kOwner = R"("owner":{"profile_id":"p","account_id":"a"})";

std::string admission(const std::string& policy, const std::string& extra = "") {
  return std::string("{") + kOwner + R"(,"generation":1,"policy":)" + policy + extra + "}";
}

struct Case {
  const char* name;
  std::string text;
  const char* failure;  // nullptr: reads
};

template <class T>
void run_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    auto result = json::read_text<T>(c.text);
    if (c.failure == nullptr) {
      EXPECT_TRUE(result.has_value()) << c.name << ": " << result.error();
    } else {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error(), c.failure) << c.name;
    }
  }
}

struct Widths {
  std::uint16_t port{};
  std::int32_t code{};
  static constexpr auto keys =
      json::keys(json::required("port", &Widths::port), json::required("code", &Widths::code));
};
struct Carried {
  json::Value result;
  static constexpr auto keys = json::keys(json::required("result", &Carried::result));
};
struct Signed {
  std::string zeta;
  std::uint64_t alpha{};
  std::vector<Owner> owners;
  static constexpr auto keys = json::keys(json::required("zeta", &Signed::zeta),
                                          json::required("alpha", &Signed::alpha),
                                          json::required("owners", &Signed::owners));
};

TEST(RecordRules, EveryRuleRefusesWhatItForbids) {
  const std::string ok_policy = R"({"default_decision":"deny","destinations":[]})";
  run_cases<Admission>({
      // 1, 4: objects with exactly the record's keys.
      {"minimal", admission(ok_policy), nullptr},
      {"not an object", "[1]", "json_type_invalid"},
      {"missing owner", R"({"generation":1,"policy":)" + ok_policy + "}", "json_missing_key"},
      {"missing nested key", R"({"owner":{"profile_id":"p"},"generation":1,"policy":)" + ok_policy + "}",
       "json_missing_key"},
      // 2: unknown keys, byte-exact and case-sensitive.
      {"unknown key", admission(ok_policy, R"(,"x":1)"), "json_unknown_key"},
      {"key differing in case", admission(ok_policy, R"(,"Generation":1)"), "json_unknown_key"},
      // 3: duplicates, even equal, at any level.
      {"duplicate key", admission(ok_policy, R"(,"generation":1)"), "json_duplicate_key"},
      {"duplicate nested key",
       admission(R"({"default_decision":"deny","destinations":[{"host":"a","host":"a","port":1,"decision":"allow"}]})"),
       "json_duplicate_key"},
      // 5: nullable versus defaulted.
      {"task epoch null", admission(ok_policy, R"(,"task_epoch":null)"), nullptr},
      {"defaulted null", admission(R"({"default_decision":"deny","destinations":[],"request_mode":null})"),
       "json_type_invalid"},
      {"list null", admission(R"({"default_decision":"deny","destinations":null})"), "json_type_invalid"},
      // 6: integer forms and widths.
      {"u64 max", R"({"generation":18446744073709551615,)" + std::string(kOwner) + R"(,"policy":)" + ok_policy + "}",
       nullptr},
      {"u64 overflow", R"({"generation":18446744073709551616,)" + std::string(kOwner) + R"(,"policy":)" + ok_policy + "}",
       "json_number_out_of_range"},
      {"u64 negative", R"({"generation":-1,)" + std::string(kOwner) + R"(,"policy":)" + ok_policy + "}",
       "json_number_out_of_range"},
      {"u64 fraction", R"({"generation":5.0,)" + std::string(kOwner) + R"(,"policy":)" + ok_policy + "}",
       "json_number_out_of_range"},
      {"u64 exponent", R"({"generation":5e0,)" + std::string(kOwner) + R"(,"policy":)" + ok_policy + "}",
       "json_number_out_of_range"},
      {"u64 as string", R"({"generation":"5",)" + std::string(kOwner) + R"(,"policy":)" + ok_policy + "}",
       "json_type_invalid"},
      {"string-list map value not a list",
       admission(R"({"default_decision":"deny","destinations":[],"query":{"a":"b"}})"), "json_type_invalid"},
      // 7: enumerations.
      {"enum as unit object", admission(R"({"default_decision":{"deny":null},"destinations":[]})"), nullptr},
      {"enum unknown name", admission(R"({"default_decision":"Deny","destinations":[]})"), "json_unknown_variant"},
      {"enum object with value", admission(R"({"default_decision":{"deny":1},"destinations":[]})"),
       "json_type_invalid"},
      {"enum object with two keys",
       admission(R"({"default_decision":{"deny":null,"ask":null},"destinations":[]})"), "json_type_invalid"},
      {"enum as number", admission(R"({"default_decision":2,"destinations":[]})"), "json_type_invalid"},
      // 8: positional arrays for nested records.
      {"owner as array", R"({"owner":["p","a"],"generation":1,"policy":)" + ok_policy + "}", nullptr},
      {"owner array too short", R"({"owner":["p"],"generation":1,"policy":)" + ok_policy + "}", "json_missing_key"},
      {"owner array too long", R"({"owner":["p","a","x"],"generation":1,"policy":)" + ok_policy + "}",
       "json_array_length_invalid"},
      {"rule array ending early", admission(R"({"default_decision":"deny","destinations":[["h",443,"allow"]]})"),
       nullptr},
      {"rule array missing a required entry", admission(R"({"default_decision":"deny","destinations":[["h",443]]})"),
       "json_missing_key"},
      {"policy as array with conjuncts", admission(R"(["deny",[],"read_only",{},[["allow",[]]]])"), nullptr},
      // 9: the first failure is the one reported.
      {"first failure wins", admission(ok_policy, R"(,"task_epoch":7,"x":1)"), "json_type_invalid"},
  });
}

TEST(RecordRules, ReadsValuesAndDefaults) {
  auto a = json::read_text<Admission>(admission(
      R"({"default_decision":"ask","destinations":[["h",65535,{"allow":null},true],{"host":"g","port":0,"decision":"deny"}],)"
      R"("query":{"b":["1"],"a":[],"b":["2","3"]},"conjuncts":[{"default_decision":"allow","destinations":[],"request_mode":"read_only"}]})"));
  ASSERT_TRUE(a) << a.error();
  EXPECT_FALSE(a->task_epoch.has_value());
  EXPECT_EQ(a->owner.account_id, "a");
  EXPECT_EQ(a->policy.default_decision, Decision::ask);
  EXPECT_EQ(a->policy.request_mode, Mode::all);
  ASSERT_EQ(a->policy.destinations.size(), 2u);
  EXPECT_EQ(a->policy.destinations[0].port, 65535);
  EXPECT_TRUE(a->policy.destinations[0].private_address);
  EXPECT_FALSE(a->policy.destinations[1].private_address);
  EXPECT_EQ(a->policy.query, (std::map<std::string, std::vector<std::string>>{{"a", {}}, {"b", {"2", "3"}}}));
  ASSERT_EQ(a->policy.conjuncts.size(), 1u);
  EXPECT_EQ(a->policy.conjuncts[0].request_mode, Mode::read_only);
}

TEST(RecordRules, IntegerWidthsAreExact) {
  const std::vector<Case> cases = {
      {"u16 max", R"({"port":65535,"code":0})", nullptr},
      {"u16 zero", R"({"port":0,"code":0})", nullptr},
      {"u16 overflow", R"({"port":65536,"code":0})", "json_number_out_of_range"},
      {"u16 negative", R"({"port":-1,"code":0})", "json_number_out_of_range"},
      {"u16 fraction", R"({"port":80.5,"code":0})", "json_number_out_of_range"},
      {"i32 min", R"({"port":1,"code":-2147483648})", nullptr},
      {"i32 under", R"({"port":1,"code":-2147483649})", "json_number_out_of_range"},
      {"i32 over", R"({"port":1,"code":2147483648})", "json_number_out_of_range"},
      {"bool is not a number", R"({"port":true,"code":0})", "json_type_invalid"},
  };
  run_cases<Widths>(cases);
}

TEST(RecordRules, RecordsMayIgnoreUnknownKeys) {
  run_cases<Inline>({
      {"extra key", R"({"x":1,"id":"a","y":[]})", nullptr},
      {"still refuses duplicates", R"({"id":"a","id":"a"})", "json_duplicate_key"},
      {"still requires", R"({"x":1})", "json_missing_key"},
  });
}

TEST(RecordRules, TaggedUnionsTakeTheTagAnywhereOrFirstInAnArray) {
  run_cases<Carrier>({
      {"tag last", R"({"request":{"lease_ms":5,"action":"grant"}})", nullptr},
      {"array form", R"({"request":["grant",5]})", nullptr},
      {"array form with optional", R"({"request":["grant",5,null]})", nullptr},
      {"unit action", R"({"request":{"action":"revoke_all"}})", nullptr},
      {"unit action as array", R"({"request":["revoke_all"]})", nullptr},
      {"unit action with extra element", R"({"request":["revoke_all",1]})", "json_array_length_invalid"},
      {"empty array", R"({"request":[]})", "json_array_length_invalid"},
      {"missing tag", R"({"request":{"lease_ms":5}})", "json_missing_key"},
      {"tag twice", R"({"request":{"action":"grant","action":"grant","lease_ms":5}})", "json_duplicate_key"},
      {"unknown tag", R"({"request":{"action":"Grant","lease_ms":5}})", "json_unknown_variant"},
      {"tag not a string", R"({"request":{"action":1}})", "json_type_invalid"},
      {"field rule inside", R"({"request":{"action":"grant","lease_ms":5,"x":0}})", "json_unknown_key"},
      {"request as string", R"({"request":"grant"})", "json_type_invalid"},
  });
  auto c = json::read_text<Carrier>(R"({"request":{"lease_ms":5,"action":"grant"}})").value();
  ASSERT_TRUE(std::holds_alternative<Grant>(c.request));
  EXPECT_EQ(std::get<Grant>(c.request).lease_ms, 5u);
  EXPECT_EQ(json::write(c), R"({"request":{"action":"grant","lease_ms":5,"label":null}})");
}

TEST(RecordRules, SecretValuesAreWipedInTheSourceWhenReadingFails) {
  auto source = json::parse(R"({"variables":[{"name":"A","value":"hunter2-secret-value"},{"name":"B","value":"x","extra":1}]})")
                    .value();
  auto result = json::read<UserEnvironment>(source);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "json_unknown_key");
  const auto& first = source.as_object()[0].value.as_array()[0].as_object()[1];
  ASSERT_EQ(first.key, "value");
  EXPECT_TRUE(first.value.as_string().empty());
  EXPECT_EQ(json::write(source).find("hunter2"), std::string::npos);
}

TEST(RecordRules, TopLevelRecordIsNeverPositional) {
  auto r = json::read_text<Owner>(R"(["p","a"])");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "json_type_invalid");
}

// A nested record in each positional form: "a" required, "b" optional.
template <json::Positional Form>
struct Pair {
  std::string a;
  std::optional<std::string> b;
  static constexpr auto positional = Form;
  static constexpr auto keys = json::keys(json::required("a", &Pair::a), json::nullable("b", &Pair::b));
};
template <json::Positional Form>
struct Holder {
  Pair<Form> pair;
  static constexpr auto keys = json::keys(json::required("pair", &Holder::pair));
};

TEST(RecordRules, RecordsNarrowTheirPositionalForm) {
  using enum json::Positional;
  struct Row {
    const char* pair;
    const char* optional_tail;
    const char* exact_length;
    const char* every_key;
    const char* refused;
  };
  const char* reads = nullptr;
  const Row rows[] = {
      {R"({"a":"x"})", reads, reads, reads, reads},
      {R"(["x","y"])", reads, reads, reads, "json_type_invalid"},
      {R"(["x"])", reads, "json_array_length_invalid", "json_missing_key", "json_type_invalid"},
      {R"([])", "json_missing_key", "json_array_length_invalid", "json_missing_key", "json_type_invalid"},
      {R"(["x","y","z"])", "json_array_length_invalid", "json_array_length_invalid", "json_array_length_invalid",
       "json_type_invalid"},
  };
  for (const auto& row : rows) {
    const std::string text = std::string(R"({"pair":)") + row.pair + "}";
    run_cases<Holder<optional_tail>>({{row.pair, text, row.optional_tail}});
    run_cases<Holder<exact_length>>({{row.pair, text, row.exact_length}});
    run_cases<Holder<every_key>>({{row.pair, text, row.every_key}});
    run_cases<Holder<refused>>({{row.pair, text, row.refused}});
  }
}

// ------------------------------------------------------------------ writing

struct ServiceStatus {
  std::string service;
  bool running{};
  std::optional<std::uint32_t> pid;
  std::optional<std::int32_t> exit_code;
  std::optional<std::string> value;
  std::vector<std::string> notes;
  static constexpr auto keys = json::keys(
      json::required("service", &ServiceStatus::service), json::required("running", &ServiceStatus::running),
      json::nullable("pid", &ServiceStatus::pid), json::nullable("exit_code", &ServiceStatus::exit_code),
      json::nullable("value", &ServiceStatus::value, json::Emit::omit_when_absent),
      json::defaulted("notes", &ServiceStatus::notes, json::Emit::omit_when_empty));
};

TEST(RecordWriter, DeclaredOrderNullsAndOmissions) {
  ServiceStatus s;
  s.service = "stt";
  s.exit_code = -1;
  EXPECT_EQ(json::write(s), R"({"service":"stt","running":false,"pid":null,"exit_code":-1})");
  s.value = "v\n\"";
  s.notes = {"n"};
  s.pid = 42;
  EXPECT_EQ(json::write(s),
            R"({"service":"stt","running":false,"pid":42,"exit_code":-1,"value":"v\n\"","notes":["n"]})");
}

TEST(RecordWriter, TaggedFormWritesTheTagFirst) {
  ServiceStatus s;
  s.service = "stt";
  EXPECT_EQ(json::write(s, {.tag_key = "kind", .tag = "service_status"}),
            R"({"kind":"service_status","service":"stt","running":false,"pid":null,"exit_code":null})");
  EXPECT_EQ(json::write(RevokeAll{}, {.tag_key = "action", .tag = RevokeAll::tag}), R"({"action":"revoke_all"})");
  EXPECT_EQ(json::write(s, {}), json::write(s));
}

TEST(RecordWriter, GenericValuesAreWrittenWithSortedKeys) {
  auto c = json::read_text<Carried>(R"({"result":{"b":1,"a":{"d":2,"c":3},"b":4}})").value();
  EXPECT_EQ(json::write(c), R"({"result":{"a":{"c":3,"d":2},"b":4}})");
}

TEST(RecordWriter, CanonicalFormSortsKeysAndEscapesNonAscii) {
  Signed s{.zeta = "caf\xC3\xA9 \xF0\x9F\x98\x80\t\"", .alpha = 18446744073709551615u,
           .owners = {{.profile_id = "p", .account_id = "a"}}};
  EXPECT_EQ(json::write_canonical(s).value(),
            R"({"alpha":18446744073709551615,"owners":[{"account_id":"a","profile_id":"p"}],"zeta":"caf\u00e9 \ud83d\ude00\t\""})");
}

}  // namespace
}  // namespace kelto::testing
