#include "runtime/terminal/network_controls/network_controls.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelto_core/record.hpp"

namespace kelto::network_controls {
namespace {

ManagedNetworkPolicy policy_from(std::string_view text) {
  auto policy = json::read_text<ManagedNetworkPolicy>(text);
  EXPECT_TRUE(policy) << text;
  return policy ? std::move(*policy) : ManagedNetworkPolicy{};
}

NetworkDestinationRule rule(std::string host, std::uint16_t port, NetworkDecision decision = NetworkDecision::allow,
                            bool private_address = false) {
  return {std::move(host), port, decision, private_address};
}

ManagedNetworkPolicy with_rules(std::vector<NetworkDestinationRule> rules,
                                NetworkDecision fallback = NetworkDecision::deny) {
  ManagedNetworkPolicy policy;
  policy.default_decision = fallback;
  policy.destinations = std::move(rules);
  return policy;
}

NetworkRequestRule request_rule(std::string path) {
  NetworkRequestRule r;
  r.host = "api.example.com";
  r.port = 443;
  r.methods = {"GET"};
  r.path_prefixes = {std::move(path)};
  return r;
}

constexpr auto allow = NetworkDecision::allow;
constexpr auto ask = NetworkDecision::ask;
constexpr auto deny = NetworkDecision::deny;

TEST(PolicyJson, ReadsObjectsAndArraysAndRefusesBadShapes) {
  auto full = policy_from(
      R"({"default_decision":"ask","destinations":[{"host":"example.com","port":443,"decision":"deny"},)"
      R"(["10.0.0.5",8080,"allow",true]],"request_mode":"read_only","conjuncts":[["deny",[]]]})");
  EXPECT_EQ(full.default_decision, ask);
  ASSERT_EQ(full.destinations.size(), 2u);
  EXPECT_EQ(full.destinations[1], rule("10.0.0.5", 8080, allow, true));
  EXPECT_EQ(full.request_mode, RequestMode::read_only);
  ASSERT_EQ(full.conjuncts.size(), 1u);
  EXPECT_EQ(full.conjuncts[0].default_decision, deny);

  EXPECT_EQ(policy_from(R"({"default_decision":"allow","destinations":[]})").request_mode, RequestMode::all);

  // Enumerations arrive as the name, {"name": null}, {"name": {}} or the index.
  for (const char* decision : {R"("deny")", R"({"deny":null})", R"({"deny":{}})", "2"}) {
    auto read = policy_from(std::string(R"({"default_decision":)") + decision +
                            R"(,"destinations":[],"request_mode":1})");
    EXPECT_EQ(read.default_decision, deny) << decision;
    EXPECT_EQ(read.request_mode, RequestMode::read_only) << decision;
  }

  const char* refused[] = {
      R"({"default_decision":"allow"})",
      R"({"default_decision":"allow","destinations":[],"extra":1})",
      R"({"default_decision":"Allow","destinations":[]})",
      R"({"default_decision":"allow","default_decision":"allow","destinations":[]})",
      R"({"default_decision":"allow","destinations":[{"host":"a.example","port":65536,"decision":"allow"}]})",
      R"({"default_decision":"allow","destinations":[{"host":"a.example","port":1,"decision":"allow","x":1}]})",
      R"({"default_decision":"allow","destinations":[],"request_mode":"readonly"})",
      R"({"default_decision":"allow","destinations":{}})",
      R"({"default_decision":3,"destinations":[]})",
      R"({"default_decision":{"deny":[]},"destinations":[]})",
      R"({"default_decision":{"deny":{},"ask":{}},"destinations":[]})",
  };
  for (const char* text : refused) EXPECT_FALSE(json::read_text<ManagedNetworkPolicy>(text)) << text;
}

TEST(PolicyEquality, ComparesEveryFieldInOrder) {
  const auto base = with_rules({rule("a.example", 443), rule("b.example", 443, ask)});
  auto copy = base;
  EXPECT_EQ(copy, base);
  auto reordered = with_rules({rule("b.example", 443, ask), rule("a.example", 443)});
  EXPECT_NE(reordered, base);
  copy.conjuncts.push_back(with_rules({}));
  EXPECT_NE(copy, base);
  auto moded = base;
  moded.request_mode = RequestMode::read_only;
  EXPECT_NE(moded, base);
}

TEST(PolicyValidation, Limits) {
  const struct {
    const char* name;
    ManagedNetworkPolicy policy;
    bool valid;
  } cases[] = {
      {"empty", with_rules({}), true},
      {"port zero", with_rules({rule("example.com", 0)}), false},
      {"capital letters", with_rules({rule("Example.com", 443)}), false},
      {"trailing dot", with_rules({rule("example.com.", 443)}), false},
      {"pattern", with_rules({rule("*.example.com", 443), rule("**.example.org", 443)}), true},
      {"non-canonical pattern", with_rules({rule("*.EXAMPLE.com", 443)}), false},
      {"same pair twice", with_rules({rule("example.com", 443), rule("example.com", 443, deny)}), false},
      {"same host other port", with_rules({rule("example.com", 443), rule("example.com", 80)}), true},
      {"private allow", with_rules({rule("10.1.2.3", 443, allow, true)}), true},
      {"private ask", with_rules({rule("10.1.2.3", 443, ask, true)}), true},
      {"private deny", with_rules({rule("10.1.2.3", 443, deny, true)}), false},
      {"private loopback", with_rules({rule("127.0.0.1", 443, allow, true)}), false},
      {"private outside 172.16/12", with_rules({rule("172.32.0.1", 443, allow, true)}), false},
      {"private edge of 172.16/12", with_rules({rule("172.31.255.255", 443, allow, true)}), true},
      {"private 192.168", with_rules({rule("192.168.0.1", 443, allow, true)}), true},
      {"private link-local", with_rules({rule("169.254.1.1", 443, allow, true)}), false},
      {"private IPv6 link-local", with_rules({rule("fe80::1", 443, allow, true)}), false},
      {"private unique local", with_rules({rule("fd00::1", 443, allow, true)}), true},
      {"private name", with_rules({rule("intranet.example", 443, allow, true)}), false},
      {"private mapped canonical", with_rules({rule("::ffff:a00:1", 443, allow, true)}), true},
      {"private mapped dotted", with_rules({rule("::ffff:10.0.0.1", 443, allow, true)}), false},
      {"private mapped loopback", with_rules({rule("::ffff:7f00:1", 443, allow, true)}), false},
      {"private compatible", with_rules({rule("::a00:1", 443, allow, true)}), false},
      {"private NAT64", with_rules({rule("64:ff9b::a00:1", 443, allow, true)}), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validate(c.policy).has_value(), c.valid) << c.name;
    if (!c.valid) {
      EXPECT_EQ(validate(c.policy).error().code(), kRequestInvalid) << c.name;
    }
  }
}

TEST(PolicyValidation, CountsAndConjuncts) {
  std::vector<NetworkDestinationRule> rules;
  for (int i = 0; i < 128; ++i) rules.push_back(rule("h" + std::to_string(i) + ".example", 443));
  EXPECT_TRUE(validate(with_rules(rules)));
  rules.push_back(rule("h128.example", 443));
  EXPECT_FALSE(validate(with_rules(rules)));

  ManagedNetworkPolicy requests = with_rules({});
  for (int i = 0; i < 64; ++i) requests.request_rules.push_back(request_rule("/p" + std::to_string(i)));
  EXPECT_TRUE(validate(requests));
  requests.request_rules.push_back(request_rule("/p64"));
  EXPECT_FALSE(validate(requests));

  auto outer = with_rules({});
  outer.conjuncts = {with_rules({}), with_rules({})};
  EXPECT_TRUE(validate(outer));
  outer.conjuncts.push_back(with_rules({}));
  EXPECT_FALSE(validate(outer)) << "three conjuncts";
  outer.conjuncts.pop_back();
  outer.conjuncts[1].conjuncts.push_back(with_rules({}));
  EXPECT_FALSE(validate(outer)) << "the second conjunct nests";
  outer.conjuncts[1].conjuncts.clear();
  outer.conjuncts[0].destinations.push_back(rule("example.com", 0));
  EXPECT_FALSE(validate(outer)) << "a conjunct's own failure";
}

TEST(PolicyValidation, RequestRulesAreCompiledDeduplicatedAndBounded) {
  auto policy = with_rules({});
  policy.request_rules = {request_rule("/a"), request_rule("/a")};
  EXPECT_FALSE(validate(policy)) << "duplicate";
  policy.request_rules = {request_rule("/a"), request_rule("no-slash")};
  EXPECT_FALSE(validate(policy)) << "does not compile";

  // 31 path prefixes of 2,040 bytes each make one rule of about 63 KiB; a
  // second, shorter rule crosses 64 KiB together with it.
  NetworkRequestRule big = request_rule("/");
  big.path_prefixes.clear();
  for (int i = 0; i < 31; ++i) big.path_prefixes.push_back("/" + std::to_string(i) + std::string(2030, 'x'));
  policy.request_rules = {big};
  ASSERT_TRUE(validate(policy));
  NetworkRequestRule second = request_rule("/");
  for (int i = 0; i < 2; ++i) second.path_prefixes.push_back("/" + std::to_string(i) + std::string(2030, 'y'));
  policy.request_rules.push_back(second);
  EXPECT_FALSE(validate(policy));
}

TEST(PolicyDecision, RulesDefaultsAndConjuncts) {
  auto conjunct_deny = with_rules({}, deny);
  auto conjunct_allow = with_rules({}, allow);
  auto outer_allow = with_rules({rule("example.com", 443, allow)}, deny);
  auto outer_ask = with_rules({rule("example.com", 443, ask)}, deny);
  auto outer_default_deny = with_rules({}, deny);
  outer_default_deny.conjuncts = {with_rules({rule("example.com", 443, ask)}, allow)};

  auto with_conjunct = [](ManagedNetworkPolicy p, ManagedNetworkPolicy c) {
    p.conjuncts.push_back(std::move(c));
    return p;
  };
  const struct {
    const char* name;
    ManagedNetworkPolicy policy;
    std::string host;
    std::uint16_t port;
    NetworkDecision expected;
  } cases[] = {
      {"no rules: default", with_rules({}, ask), "any.example", 1, ask},
      {"exact rule", outer_allow, "example.com", 443, allow},
      {"other port", outer_allow, "example.com", 80, deny},
      {"allow then ask", with_rules({rule("example.com", 443), rule("*.com", 443, ask)}), "example.com", 443, ask},
      {"ask then allow", with_rules({rule("*.com", 443, ask), rule("example.com", 443)}), "example.com", 443, ask},
      {"deny after allows", with_rules({rule("example.com", 443), rule("**.example.com", 443, deny)}, allow),
       "example.com", 443, deny},
      {"pattern below", with_rules({rule("*.example.com", 443)}), "a.b.example.com", 443, allow},
      {"pattern not bare", with_rules({rule("*.example.com", 443)}), "example.com", 443, deny},
      {"conjunct default deny", with_conjunct(outer_allow, conjunct_deny), "example.com", 443, deny},
      {"outer ask, conjunct allows", with_conjunct(outer_ask, conjunct_allow), "example.com", 443, ask},
      {"outer default deny first", outer_default_deny, "example.com", 443, deny},
      // An IPv6 spelling of an IPv4 host is judged by the IPv4 rules too.
      {"mapped hits IPv4 deny", with_rules({rule("93.184.216.34", 443, deny)}, allow), "::ffff:5db8:d822", 443,
       deny},
      {"compatible hits IPv4 deny", with_rules({rule("93.184.216.34", 443, deny)}, allow), "::5db8:d822", 443,
       deny},
      {"NAT64 hits IPv4 ask", with_rules({rule("93.184.216.34", 443, ask)}, allow), "64:ff9b::5db8:d822", 443,
       ask},
      {"mapped needs both allowed", with_rules({rule("93.184.216.34", 443, allow)}, deny), "::ffff:5db8:d822", 443,
       deny},
      {"mapped allowed both ways",
       with_rules({rule("93.184.216.34", 443, allow), rule("::ffff:5db8:d822", 443, allow)}, deny),
       "::ffff:5db8:d822", 443, allow},
      {"plain IPv6 untouched", with_rules({rule("2001:db8::1", 443, allow)}, deny), "2001:db8::1", 443, allow},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decision(c.policy, c.host, c.port), c.expected) << c.name;
  }
}

TEST(PrivateLiteral, ExactAddressPortAndEveryConjunct) {
  auto policy = with_rules({rule("10.0.0.5", 8080, allow, true)});
  EXPECT_TRUE(allows_private_literal(policy, "10.0.0.5", 8080));
  EXPECT_FALSE(allows_private_literal(policy, "10.0.0.5", 80));
  EXPECT_FALSE(allows_private_literal(policy, "10.0.0.6", 8080));
  EXPECT_FALSE(allows_private_literal(with_rules({rule("10.0.0.5", 8080, allow, false)}), "10.0.0.5", 8080));
  EXPECT_FALSE(allows_private_literal(with_rules({rule("10.0.0.*", 8080, allow, true)}), "10.0.0.5", 8080))
      << "patterns never open a private address";

  auto with_conjunct = policy;
  with_conjunct.conjuncts.push_back(with_rules({}, allow));
  EXPECT_FALSE(allows_private_literal(with_conjunct, "10.0.0.5", 8080));
  with_conjunct.conjuncts[0].destinations.push_back(rule("10.0.0.5", 8080, ask, true));
  EXPECT_TRUE(allows_private_literal(with_conjunct, "10.0.0.5", 8080));
}

}  // namespace
}  // namespace kelto::network_controls
