#include "runtime/terminal/network_controls/requests.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelto::network_controls::requests {
namespace {

NetworkRequestRule api_rule() {
  NetworkRequestRule r;
  r.host = "api.example.com";
  r.port = 443;
  r.methods = {"GET", "POST"};
  r.path_prefixes = {"/v1/"};
  return r;
}

ManagedNetworkPolicy policy_with(std::vector<NetworkRequestRule> rules, RequestMode mode = RequestMode::all) {
  ManagedNetworkPolicy policy;
  policy.default_decision = NetworkDecision::allow;
  policy.request_rules = std::move(rules);
  policy.request_mode = mode;
  return policy;
}

RequestPolicy compiled(const ManagedNetworkPolicy& policy) {
  auto result = RequestPolicy::compile(policy);
  EXPECT_TRUE(result);
  return result ? std::move(*result) : RequestPolicy{};
}

TEST(RequestRuleCompile, RefusesWhatBreaksTheRules) {
  const struct {
    const char* name;
    void (*change)(NetworkRequestRule&);
    bool valid;
  } cases[] = {
      {"as given", [](NetworkRequestRule&) {}, true},
      {"port zero", [](NetworkRequestRule& r) { r.port = 0; }, false},
      {"host pattern", [](NetworkRequestRule& r) { r.host = "*.example.com"; }, false},
      {"host not canonical", [](NetworkRequestRule& r) { r.host = "API.example.com"; }, false},
      {"IPv4 host", [](NetworkRequestRule& r) { r.host = "192.0.2.1"; }, true},
      {"no methods", [](NetworkRequestRule& r) { r.methods.clear(); }, false},
      {"17 methods",
       [](NetworkRequestRule& r) {
         r.methods.clear();
         for (int i = 0; i < 17; ++i) r.methods.push_back("M" + std::to_string(i));
       },
       false},
      {"lower-case method", [](NetworkRequestRule& r) { r.methods = {"get"}; }, false},
      {"CONNECT", [](NetworkRequestRule& r) { r.methods = {"CONNECT"}; }, false},
      {"repeated method", [](NetworkRequestRule& r) { r.methods = {"GET", "GET"}; }, false},
      {"method not a token", [](NetworkRequestRule& r) { r.methods = {"GE T"}; }, false},
      {"method of 33 bytes", [](NetworkRequestRule& r) { r.methods = {std::string(33, 'A')}; }, false},
      {"no path", [](NetworkRequestRule& r) { r.path_prefixes.clear(); }, false},
      {"repeated path", [](NetworkRequestRule& r) { r.path_prefixes = {"/a", "/a"}; }, false},
      {"query without values", [](NetworkRequestRule& r) { r.query["q"] = {}; }, false},
      {"query value repeated", [](NetworkRequestRule& r) { r.query["q"] = {"x", "x"}; }, false},
      {"query empty name", [](NetworkRequestRule& r) { r.query[""] = {"x"}; }, false},
      {"query empty literal", [](NetworkRequestRule& r) { r.query["q"] = {""}; }, true},
      {"query name of 129 bytes", [](NetworkRequestRule& r) { r.query[std::string(129, 'q')] = {"x"}; }, false},
      {"header any value", [](NetworkRequestRule& r) { r.headers["x-client"] = {}; }, true},
      {"header upper case", [](NetworkRequestRule& r) { r.headers["X-Client"] = {}; }, false},
      {"header not a token", [](NetworkRequestRule& r) { r.headers["x client"] = {}; }, false},
      {"header bad value pattern", [](NetworkRequestRule& r) { r.headers["x"] = {"pattern:a**"}; }, false},
      {"33 header names",
       [](NetworkRequestRule& r) {
         for (int i = 0; i < 33; ++i) r.headers["h" + std::to_string(i)] = {};
       },
       false},
  };
  for (const auto& c : cases) {
    auto rule = api_rule();
    c.change(rule);
    auto result = compile(rule);
    EXPECT_EQ(result.has_value(), c.valid) << c.name;
    if (!result) {
      EXPECT_EQ(result.error().code(), kRequestInvalid) << c.name;
    }
  }
}

TEST(Matchers, ConstructionRules) {
  using K = Matcher::Kind;
  const struct {
    std::string text;
    K kind;
    bool valid;
  } cases[] = {
      {"/v1/", K::path, true},
      {"literal:/v1/", K::path, true},
      {"", K::path, false},
      {"v1/", K::path, false},
      {"/a?b", K::path, false},
      {"/a#b", K::path, false},
      {"/a\\b", K::path, false},
      {"/a\x01", K::path, false},
      {"/\xC3\xA9", K::path, false},
      {"/" + std::string(2047, 'a'), K::path, true},
      {"/" + std::string(2048, 'a'), K::path, false},
      {"pattern:/a/*/b?", K::path, true},
      {"pattern:/a/**/b", K::path, true},
      {"pattern:/a/**", K::path, true},
      {"pattern:", K::path, false},
      {"pattern:/a/***", K::path, false},
      {"pattern:/a/b**", K::path, false},
      {"pattern:/a/[b]", K::path, false},
      {"pattern:/a/{b}", K::path, false},
      {"pattern:a/*", K::path, false},
      {"", K::value, true},
      {"literal:", K::value, true},
      {"pattern:", K::value, false},
      {"anything?*[]", K::value, true},  // a literal value is not checked further
      {"pattern:v*", K::value, true},
      {"pattern:v**", K::value, false},
      {std::string(1024, 'v'), K::value, true},
      {std::string(1025, 'v'), K::value, false},
  };
  for (const auto& c : cases) {
    auto matcher = Matcher::make(c.text, c.kind);
    EXPECT_EQ(matcher.has_value(), c.valid) << c.text;
  }
}

TEST(Matchers, Matching) {
  using K = Matcher::Kind;
  const struct {
    std::string matcher;
    K kind;
    std::string text;
    bool matches;
  } cases[] = {
      {"/v1/", K::path, "/v1/users", true},
      {"/v1", K::path, "/v10", true},  // a plain prefix, not a segment prefix
      {"/v1/", K::path, "/v2/", false},
      {"pattern:/a/*", K::path, "/a/x", true},
      {"pattern:/a/*", K::path, "/a/x/y", false},
      {"pattern:/a/?", K::path, "/a/x", true},
      {"pattern:/a/?x", K::path, "/a//x", false},
      {"pattern:/a/**/b", K::path, "/a/b", true},
      {"pattern:/a/**/b", K::path, "/a/x/b", true},
      {"pattern:/a/**/b", K::path, "/a/x/y/b", true},
      {"pattern:/a/**/b", K::path, "/a/xb", false},
      {"pattern:/a/**", K::path, "/a/", true},
      {"pattern:/a/**", K::path, "/a/x/y", true},
      {"pattern:/a/**", K::path, "/a", false},
      {"pattern:/A/*", K::path, "/a/x", false},
      {"pattern:/.well-known/*", K::path, "/.well-known/x", true},
      {"pattern:/a/*.json", K::path, "/a/x.json", true},
      {"pattern:/a/*.json", K::path, "/a/x.json/y", false},
      {"abc", K::value, "abc", true},
      {"abc", K::value, "abcd", false},
      {"", K::value, "", true},
      {"pattern:v*", K::value, "v1/2", true},  // values may cross "/"
      {"pattern:v?2", K::value, "v/2", true},
      {"pattern:**", K::value, "x/y", true},
      {"pattern:a/**/b", K::value, "a/b", true},
  };
  for (const auto& c : cases) {
    auto matcher = Matcher::make(c.matcher, c.kind);
    ASSERT_TRUE(matcher) << c.matcher;
    EXPECT_EQ(matcher->matches(c.text), c.matches) << c.matcher << " ~ " << c.text;
    if (!c.matcher.starts_with("pattern:")) continue;
    // The same cases shifted across the matcher's 64-position words.
    for (std::size_t length : {59, 60, 61, 62, 63, 64, 125, 126, 127}) {
      std::string prefix = "/" + std::string(length, 'p') + (c.kind == K::value ? "/" : "");
      auto shifted = Matcher::make("pattern:" + prefix + c.matcher.substr(8), c.kind);
      ASSERT_TRUE(shifted) << length << " " << c.matcher;
      EXPECT_EQ(shifted->matches(prefix + c.text), c.matches) << length << " " << c.matcher << " ~ " << c.text;
    }
  }
}

TEST(Matchers, LongPatternAgainstLongPathStaysLinear) {
  // Many stars against a path that almost matches: a backtracking matcher
  // would take exponential time here.
  std::string pattern = "pattern:/";
  for (int i = 0; i < 500; ++i) pattern += "*a";
  pattern += "b";
  auto matcher = Matcher::make(pattern, Matcher::Kind::path);
  ASSERT_TRUE(matcher);
  EXPECT_FALSE(matcher->matches("/" + std::string(8000, 'a')));
}

TEST(Helpers, DecodeAndParseQuery) {
  EXPECT_EQ(decode("a+b%2Fc%41"), "a b/cA");
  EXPECT_EQ(decode("%e2%82%ac"), "\xE2\x82\xAC");
  EXPECT_FALSE(decode("%"));
  EXPECT_FALSE(decode("%4"));
  EXPECT_FALSE(decode("%zz"));
  EXPECT_FALSE(decode("%C3"));  // not UTF-8

  auto query = parse_query("a=1&b&a=2&&c=x%3Dy&");
  ASSERT_TRUE(query);
  EXPECT_EQ((*query)["a"], (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ((*query)["b"], (std::vector<std::string>{""}));
  EXPECT_EQ((*query)["c"], (std::vector<std::string>{"x=y"}));
  EXPECT_EQ((*query)[""], (std::vector<std::string>{"", ""}));
  EXPECT_TRUE(parse_query("")->empty());
  std::string many = "a";
  for (int i = 1; i < 128; ++i) many += "&a";
  EXPECT_TRUE(parse_query(many));
  EXPECT_FALSE(parse_query(many + "&a"));
  EXPECT_FALSE(parse_query("a=%"));

  EXPECT_TRUE(token("X-Custom!#$%&'*+-.^_`|~9"));
  EXPECT_FALSE(token(""));
  EXPECT_FALSE(token("a:b"));
  EXPECT_TRUE(text("", 3, true));
  EXPECT_FALSE(text("", 3, false));
  EXPECT_FALSE(text("abcd", 3, false));
  EXPECT_FALSE(text("a\tb", 3, false));
}

TEST(RequestPolicy, Allows) {
  auto rule = api_rule();
  rule.query["v"] = {"1", "pattern:2*"};
  rule.headers["x-client"] = {"pattern:kelto/*"};
  rule.headers["x-trace"] = {};
  const auto policy = compiled(policy_with({rule}));
  const std::vector<HeaderField> headers = {{"X-Client", "kelto/1"}, {"x-trace", "anything"}};

  const struct {
    const char* name;
    std::string host;
    std::uint16_t port;
    std::string method;
    std::string target;
    std::vector<HeaderField> headers;
    bool allowed;
  } cases[] = {
      {"matching", "api.example.com", 443, "GET", "/v1/users?v=1", headers, true},
      {"other destination unconstrained", "other.example", 443, "DELETE", "garbage", {}, true},
      {"other port unconstrained", "api.example.com", 80, "DELETE", "/x", {}, true},
      {"method not listed", "api.example.com", 443, "DELETE", "/v1/users?v=1", headers, false},
      {"method case", "api.example.com", 443, "get", "/v1/users?v=1", headers, false},
      {"path outside", "api.example.com", 443, "GET", "/v2/users?v=1", headers, false},
      {"query missing", "api.example.com", 443, "GET", "/v1/users", headers, false},
      {"every query value must match", "api.example.com", 443, "GET", "/v1/users?v=1&v=3", headers, false},
      {"query pattern", "api.example.com", 443, "GET", "/v1/users?v=25&other=x", headers, true},
      {"query name decoded", "api.example.com", 443, "GET", "/v1/users?%76=1", headers, true},
      {"header missing", "api.example.com", 443, "GET", "/v1/users?v=1", {{"x-client", "kelto/1"}}, false},
      {"every header value must match", "api.example.com", 443, "GET", "/v1/users?v=1",
       {{"x-client", "kelto/1"}, {"X-CLIENT", "curl/8"}, {"x-trace", ""}}, false},
      {"dot segment", "api.example.com", 443, "GET", "/v1/../admin?v=1", headers, false},
      {"encoded dot segment", "api.example.com", 443, "GET", "/v1/%2e%2e/admin?v=1", headers, false},
      {"encoded slash", "api.example.com", 443, "GET", "/v1/a%2Fb?v=1", headers, false},
      {"encoded backslash", "api.example.com", 443, "GET", "/v1/a%5Cb?v=1", headers, false},
      {"encoded percent", "api.example.com", 443, "GET", "/v1/a%25b?v=1", headers, false},
      {"encoded control", "api.example.com", 443, "GET", "/v1/a%0Ab?v=1", headers, false},
      {"plus stays literal", "api.example.com", 443, "GET", "/v1/a+b?v=1", headers, true},
      {"bad escape", "api.example.com", 443, "GET", "/v1/a%zz?v=1", headers, false},
      {"fragment", "api.example.com", 443, "GET", "/v1/users?v=1#x", headers, false},
      {"non-ASCII", "api.example.com", 443, "GET", "/v1/\xC3\xA9?v=1", headers, false},
      {"absolute form", "api.example.com", 443, "GET", "https://api.example.com/v1/?v=1", headers, false},
      {"empty path", "api.example.com", 443, "GET", "?v=1", headers, false},
      {"bad query", "api.example.com", 443, "GET", "/v1/users?v=1&x=%", headers, false},
      {"too long", "api.example.com", 443, "GET", "/v1/" + std::string(8200, 'a') + "?v=1", headers, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(policy.allows(c.host, c.port, c.method, c.target, c.headers), c.allowed) << c.name;
  }
}

TEST(RequestPolicy, AnySelectedRuleMayMatch) {
  auto second = api_rule();
  second.methods = {"DELETE"};
  second.path_prefixes = {"/v1/items/"};
  const auto policy = compiled(policy_with({api_rule(), second}));
  EXPECT_TRUE(policy.allows("api.example.com", 443, "DELETE", "/v1/items/7", {}));
  EXPECT_FALSE(policy.allows("api.example.com", 443, "DELETE", "/v1/users/7", {}));
}

TEST(RequestPolicy, ReadOnlyModeAndConjuncts) {
  const auto read_only = compiled(policy_with({}, RequestMode::read_only));
  for (const char* method : {"GET", "HEAD", "OPTIONS"}) {
    EXPECT_TRUE(read_only.allows("any.example", 80, method, "/", {})) << method;
  }
  EXPECT_FALSE(read_only.allows("any.example", 80, "POST", "/", {}));
  EXPECT_FALSE(read_only.allows("any.example", 80, "get", "/", {}));
  EXPECT_TRUE(read_only.requires_inspection("any.example", 80));

  auto outer = policy_with({});
  outer.conjuncts.push_back(policy_with({api_rule()}));
  const auto with_conjunct = compiled(outer);
  EXPECT_FALSE(with_conjunct.allows("api.example.com", 443, "GET", "/v2/", {}));
  EXPECT_TRUE(with_conjunct.allows("api.example.com", 443, "GET", "/v1/", {}));
  EXPECT_TRUE(with_conjunct.requires_inspection("api.example.com", 443));
  EXPECT_FALSE(with_conjunct.requires_inspection("api.example.com", 80));
  EXPECT_FALSE(with_conjunct.requires_inspection("other.example", 443));
}

TEST(RequestPolicy, CompileValidatesFirst) {
  auto invalid = policy_with({api_rule()});
  invalid.destinations.push_back({"example.com", 0, NetworkDecision::allow, false});
  auto result = RequestPolicy::compile(invalid);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code(), kRequestInvalid);

  auto nested = policy_with({});
  nested.conjuncts.push_back(policy_with({api_rule(), api_rule()}));
  EXPECT_FALSE(RequestPolicy::compile(nested)) << "a conjunct's duplicate rule";
}

TEST(RuleJson, CompactOrderedAndWithoutEmptyMaps) {
  auto rule = api_rule();
  EXPECT_EQ(rule_json(rule),
            R"({"host":"api.example.com","port":443,"methods":["GET","POST"],"path_prefixes":["/v1/"]})");
  rule.headers["x-b"] = {};
  rule.headers["x-a"] = {"a\"b\\c/d"};
  EXPECT_EQ(rule_json(rule),
            R"({"host":"api.example.com","port":443,"methods":["GET","POST"],"path_prefixes":["/v1/"],)"
            R"("headers":{"x-a":["a\"b\\c/d"],"x-b":[]}})");
}

TEST(CredentialScope, OneRuleInModeAll) {
  auto scope = CredentialRequestScope::compile("api.example.com", 443, {"POST"}, {"/upload/"});
  ASSERT_TRUE(scope);
  EXPECT_TRUE(scope->allows("api.example.com", 443, "POST", "/upload/x", {}));
  EXPECT_FALSE(scope->allows("api.example.com", 443, "GET", "/upload/x", {}));
  EXPECT_TRUE(scope->allows("other.example", 443, "GET", "/", {}));
  EXPECT_TRUE(scope->requires_inspection("api.example.com", 443));
  EXPECT_FALSE(CredentialRequestScope::compile("*.example.com", 443, {"POST"}, {"/"}));
  EXPECT_FALSE(CredentialRequestScope::compile("api.example.com", 443, {"CONNECT"}, {"/"}));
}

}  // namespace
}  // namespace kelto::network_controls::requests
