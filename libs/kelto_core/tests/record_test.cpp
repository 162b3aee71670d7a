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

// ------------------------------------------------------------------ options

}  // namespace
}  // namespace kelto::testing

namespace kelto::testing::wide {
// The object form {"name": {}} is opted into per namespace.
enum class Button { left, right };
constexpr bool json_enum_accepts_empty_object(auto) { return true; }
}  // namespace kelto::testing::wide

template <>
inline constexpr auto kelto::json::enum_names<kelto::testing::wide::Button> = std::array{"left", "right"};

namespace kelto::testing {
namespace {

struct Pressed {
  wide::Button button{};
  Decision decision{};
  static constexpr auto keys = json::keys(json::required("button", &Pressed::button),
                                          json::defaulted("decision", &Pressed::decision));
};

TEST(RecordOptions, EnumerationsMayTakeAnEmptyObjectAsTheNameValue) {
  struct Row {
    const char* name;
    std::string text;
    const char* failure;
  };
  const Row rows[] = {
      {"string", R"({"button":"right"})", nullptr},
      {"null value", R"({"button":{"right":null}})", nullptr},
      {"empty object value", R"({"button":{"right":{}}})", nullptr},
      {"object value with a key", R"({"button":{"right":{"a":null}}})", "json_type_invalid"},
      {"empty array value", R"({"button":{"right":[]}})", "json_type_invalid"},
      {"false value", R"({"button":{"right":false}})", "json_type_invalid"},
      {"no key", R"({"button":{}})", "json_type_invalid"},
      {"unknown name", R"({"button":{"Right":{}}})", "json_unknown_variant"},
      // Enumerations that did not opt in keep null as the only value.
      {"other enumeration", R"({"button":"left","decision":{"deny":{}}})", "json_type_invalid"},
  };
  for (const auto& row : rows) run_cases<Pressed>({{row.name, row.text, row.failure}});
  EXPECT_EQ(json::read_text<Pressed>(R"({"button":{"right":{}}})")->button, wide::Button::right);
}

}  // namespace
}  // namespace kelto::testing

namespace kelto::testing::counted {
// The index form is opted into per enumeration.
enum class Side { top, bottom };
constexpr bool json_enum_accepts_index(Side) { return true; }
}  // namespace kelto::testing::counted

template <>
inline constexpr auto kelto::json::enum_names<kelto::testing::counted::Side> = std::array{"top", "bottom"};

namespace kelto::testing {
namespace {

struct Placed {
  counted::Side side{};
  Decision decision{};
  static constexpr auto keys =
      json::keys(json::required("side", &Placed::side), json::defaulted("decision", &Placed::decision));
};

TEST(RecordOptions, EnumerationsMayTakeTheirIndex) {
  run_cases<Placed>({
      {"name", R"({"side":"bottom"})", nullptr},
      {"first index", R"({"side":0})", nullptr},
      {"last index", R"({"side":1})", nullptr},
      {"index past the end", R"({"side":2})", "json_unknown_variant"},
      {"huge index", R"({"side":18446744073709551615})", "json_unknown_variant"},
      {"negative index", R"({"side":-1})", "json_unknown_variant"},
      {"fractional index", R"({"side":1.0})", "json_type_invalid"},
      {"index as text", R"({"side":"1"})", "json_unknown_variant"},
      // Enumerations that did not opt in refuse an index.
      {"other enumeration", R"({"side":0,"decision":1})", "json_type_invalid"},
  });
  EXPECT_EQ(json::read_text<Placed>(R"({"side":1})")->side, counted::Side::bottom);
}

// An untagged choice between an index and a point, both exact in their array
// form, and a unit shape that only the empty object or array is.
struct Index {
  std::uint32_t index{};
  static constexpr auto positional = json::Positional::exact_length;
  static constexpr auto keys = json::keys(json::required("index", &Index::index));
  friend bool operator==(const Index&, const Index&) = default;
};
struct Point {
  std::uint32_t x{};
  std::uint32_t y{};
  static constexpr auto positional = json::Positional::exact_length;
  static constexpr auto keys = json::keys(json::required("x", &Point::x), json::required("y", &Point::y));
  friend bool operator==(const Point&, const Point&) = default;
};
struct Named {
  std::string name;
  static constexpr auto positional = json::Positional::exact_length;
  static constexpr auto keys = json::keys(json::required("name", &Named::name));
};
struct Unit {
  static constexpr auto keys = json::keys();
};
struct NamedFlag {
  std::string name;
  bool flag{};
  static constexpr auto keys =
      json::keys(json::required("name", &NamedFlag::name), json::required("flag", &NamedFlag::flag));
};
using Target = std::variant<Index, Point>;
using Answer = std::variant<Unit, Named>;
using Spoken = std::variant<NamedFlag, Named>;

}  // namespace
}  // namespace kelto::testing

template <>
inline constexpr bool kelto::json::untagged<kelto::testing::Target> = true;
template <>
inline constexpr bool kelto::json::untagged<kelto::testing::Answer> = true;
template <>
inline constexpr bool kelto::json::untagged<kelto::testing::Spoken> = true;

namespace kelto::testing {
namespace {

struct Aimed {
  Target target;
  std::vector<Answer> answers;
  static constexpr auto keys = json::keys(json::required("target", &Aimed::target),
                                          json::defaulted("answers", &Aimed::answers));
};

TEST(RecordOptions, UntaggedChoicesTakeTheFirstShapeThatReads) {
  struct Row {
    const char* target;
    int shape;  // 0 index, 1 point, -1 refused
  };
  const Row rows[] = {
      {R"({"index":0})", 0},          {R"([4294967295])", 0},
      {R"({"x":0,"y":0})", 1},        {R"([0,0])", 1},
      {R"({"y":2,"x":1})", 1},        {R"({"index":1,"x":1,"y":2})", -1},
      {R"({"x":1})", -1},             {R"([1,2,3])", -1},
      {R"([])", -1},                  {"null", -1},
      {R"({"index":4294967296})", -1}, {R"({"index":1.0})", -1},
      {R"("index")", -1},
  };
  for (const auto& row : rows) {
    auto a = json::read_text<Aimed>(std::string(R"({"target":)") + row.target + "}");
    if (row.shape < 0) {
      ASSERT_FALSE(a) << row.target;
      EXPECT_EQ(a.error(), "json_type_invalid") << row.target;
    } else {
      ASSERT_TRUE(a) << row.target << ": " << a.error();
      EXPECT_EQ(static_cast<int>(a->target.index()), row.shape) << row.target;
    }
  }
  // A written choice is its shape alone and reads back as the same shape.
  for (const Target& t : {Target{Index{7}}, Target{Point{1, 2}}}) {
    Aimed a{.target = t, .answers = {}};
    auto back = json::read_text<Aimed>(json::write(a));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->target, t);
  }
  EXPECT_EQ(json::write(Aimed{.target = Point{1, 2}, .answers = {Unit{}, Named{"n"}}}),
            R"({"target":{"x":1,"y":2},"answers":[{},{"name":"n"}]})");
}

TEST(RecordOptions, AFailedAttemptLeavesTheValueForTheNextShape) {
  // NamedFlag moves "name" out before it finds "flag" missing; Named must
  // still read the text.
  auto read = json::read<std::vector<Spoken>>(json::parse(R"([{"name":"n"},{"flag":true,"name":"m"}])").value());
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(std::get<Named>((*read)[0]).name, "n");
  EXPECT_EQ(std::get<NamedFlag>((*read)[1]).name, "m");

  auto answers = json::read<std::vector<Answer>>(json::parse(R"([{},[],["n"],{"name":"m"}])").value());
  ASSERT_TRUE(answers) << answers.error();
  ASSERT_EQ(answers->size(), 4u);
  EXPECT_EQ((*answers)[0].index(), 0u);
  EXPECT_EQ((*answers)[1].index(), 0u);
  EXPECT_EQ(std::get<Named>((*answers)[2]).name, "n");
  EXPECT_EQ(std::get<Named>((*answers)[3]).name, "m");
  for (const char* refused : {R"([{"name":"n","x":1}])", R"([["a","b"]])", R"([null])", R"([{"name":1}])"}) {
    auto r = json::read<std::vector<Answer>>(json::parse(refused).value());
    ASSERT_FALSE(r) << refused;
    EXPECT_EQ(r.error(), "json_type_invalid") << refused;
  }
}

// A tagged operation whose keys share their object with a binding record.
struct Binding {
  std::string app;
  std::uint64_t generation{};
  std::optional<std::string> receipt;
  static constexpr auto keys = json::keys(json::required("app", &Binding::app),
                                          json::required("generation", &Binding::generation),
                                          json::nullable("receipt", &Binding::receipt, json::Emit::omit_when_absent));
};
struct Press {
  static constexpr std::string_view tag = "press";
  std::string key;
  std::uint8_t count = 1;
  Binding binding;
  static constexpr auto beside = &Press::binding;
  static constexpr auto keys =
      json::keys(json::required("key", &Press::key), json::defaulted("count", &Press::count));
};
struct Close {
  static constexpr std::string_view tag = "close";
  Binding binding;
  static constexpr auto beside = &Close::binding;
  static constexpr auto keys = json::keys();
};
struct List {
  static constexpr std::string_view tag = "list";
  std::string app;
  static constexpr auto keys = json::keys(json::required("app", &List::app));
};
using Operation = std::variant<Press, Close, List>;

}  // namespace
}  // namespace kelto::testing

template <>
inline constexpr std::string_view kelto::json::tag_key<kelto::testing::Operation> = "op";

namespace kelto::testing {
namespace {

TEST(RecordOptions, SharedKeysAreSharedOutOwnKeysFirst) {
  run_cases<Operation>({
      {"own and binding keys mixed, tag last", R"({"app":"a","key":"k","generation":3,"op":"press"})", nullptr},
      {"binding only", R"({"op":"close","generation":3,"app":"a"})", nullptr},
      {"receipt null is none", R"({"op":"close","generation":3,"app":"a","receipt":null})", nullptr},
      {"unknown key after the binding took its keys", R"({"op":"press","key":"k","app":"a","generation":3,"foo":1})",
       "json_unknown_key"},
      {"own required before the binding's", R"({"op":"press","foo":1})", "json_missing_key"},
      // A binding key missing is reported before an unknown one left over.
      {"binding missing before leftover", R"({"op":"press","key":"k","foo":1,"app":"a"})", "json_missing_key"},
      {"own key twice", R"({"op":"press","key":"k","key":"k","app":"a","generation":3})", "json_duplicate_key"},
      {"binding key twice", R"({"op":"close","app":"a","app":"a","generation":3})", "json_duplicate_key"},
      {"unknown key twice is unknown", R"({"op":"close","app":"a","generation":3,"x":1,"x":1})", "json_unknown_key"},
      {"binding type checked", R"({"op":"close","app":"a","generation":3.0})", "json_number_out_of_range"},
      {"no array form", R"(["press","k",1])", "json_type_invalid"},
      {"no array form without own keys", R"(["close"])", "json_type_invalid"},
      {"unbound operation refuses binding keys", R"({"op":"list","app":"a","generation":3})", "json_unknown_key"},
      {"unbound operation keeps its array form", R"(["list","a"])", nullptr},
  });
  auto op = json::read_text<Operation>(R"({"generation":3,"key":"k","op":"press","receipt":"r","app":"a"})");
  ASSERT_TRUE(op) << op.error();
  const auto& press = std::get<Press>(*op);
  EXPECT_EQ(press.key, "k");
  EXPECT_EQ(press.count, 1);
  EXPECT_EQ(press.binding.app, "a");
  EXPECT_EQ(press.binding.generation, 3u);
  EXPECT_EQ(press.binding.receipt, "r");
  // Written in one object, the binding's keys after the own ones.
  EXPECT_EQ(json::write(*op), R"({"op":"press","key":"k","count":1,"app":"a","generation":3,"receipt":"r"})");
  EXPECT_EQ(json::write(Operation{Close{.binding = {.app = "a", .generation = 1, .receipt = {}}}}),
            R"({"op":"close","app":"a","generation":1})");
  EXPECT_EQ(*json::write_canonical(*op),
            R"({"app":"a","count":1,"generation":3,"key":"k","op":"press","receipt":"r"})");
}

// An optional member with a default: absent keeps none, null is refused
// (only a nullable key takes null as none).
struct Menu {
  std::optional<Decision> action;
  static constexpr auto keys = json::keys(json::defaulted("action", &Menu::action, json::Emit::omit_when_absent));
};

TEST(RecordRules, DefaultedOptionalRefusesNull) {
  run_cases<Menu>({
      {"absent", "{}", nullptr},
      {"given", R"({"action":"ask"})", nullptr},
      {"null", R"({"action":null})", "json_type_invalid"},
  });
  auto positional = json::read<std::vector<Menu>>(json::parse(R"([[null]])").value());
  ASSERT_FALSE(positional);
  EXPECT_EQ(positional.error(), "json_type_invalid");
}

struct Envelope {
  std::string version;
  std::optional<std::string> verdict;
  Operation request;
  static constexpr auto top_level = json::TopLevel::object_or_array;
  static constexpr auto positional = json::Positional::exact_length;
  static constexpr auto keys = json::keys(json::required("version", &Envelope::version),
                                          json::nullable("verdict", &Envelope::verdict),
                                          json::required("request", &Envelope::request));
};

TEST(RecordOptions, TopLevelArrayFormWhereTheRecordAdmitsIt) {
  run_cases<Envelope>({
      {"object", R"({"version":"v","request":["list","a"]})", nullptr},
      {"array of every value", R"(["v",null,["list","a"]])", nullptr},
      {"array without the optional value", R"(["v",["list","a"]])", "json_array_length_invalid"},
      {"array with one more value", R"(["v",null,["list","a"],1])", "json_array_length_invalid"},
      {"empty array", "[]", "json_array_length_invalid"},
      {"other value", R"("v")", "json_type_invalid"},
      {"array value of the wrong kind", R"([1,null,["list","a"]])", "json_type_invalid"},
  });
  auto e = json::read_text<Envelope>(R"(["v","w",{"op":"close","app":"a","generation":2}])");
  ASSERT_TRUE(e) << e.error();
  EXPECT_EQ(e->verdict, "w");
  EXPECT_EQ(std::get<Close>(e->request).binding.generation, 2u);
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
