#include "kelto_browser_contract/network_policy.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kelto::network_policy {
namespace {

struct Case {
  std::string input;
  std::optional<std::string> expected;  // nothing: refused
};

std::string with_bytes(std::string text, std::size_t size) {
  text.resize(size, 'a');
  return text;
}

TEST(CanonicalHost, NamesAndAddresses) {
  const Case cases[] = {
      {"Example.COM", "example.com"},
      {"b\xC3\xBC" "cher.example", "xn--bcher-kva.example"},
      {"B\xC3\x9C" "CHER.example", "xn--bcher-kva.example"},  // UTS #46 maps the capital first
      {"xn--bcher-kva.example", "xn--bcher-kva.example"},
      {"a-b.example", "a-b.example"},
      {"localhost", "localhost"},
      // Addresses in the standard textual forms come back canonical.
      {"127.0.0.1", "127.0.0.1"},
      {"::1", "::1"},
      {"0:0:0:0:0:ffff:7f00:1", "::ffff:7f00:1"},
      {"::ffff:127.0.0.1", "::ffff:7f00:1"},
      {"::FFFF:A00:1", "::ffff:a00:1"},
      {"2001:DB8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},  // first of two equal zero runs
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // one zero group stays
      {"64:ff9b::10.0.0.1", "64:ff9b::a00:1"},
      {"::127.0.0.1", "::7f00:1"},
      // Other IPv4 notations are read as numbers by the URL parser: refused.
      {"127.1", std::nullopt},
      {"0x7f.0.0.1", std::nullopt},
      {"010.0.0.1", std::nullopt},
      {"2130706433", std::nullopt},
      {"example.123", std::nullopt},
      {"example.0x1f", std::nullopt},
      {"1.2.3.256", std::nullopt},
      // Shapes refused before or after parsing.
      {"", std::nullopt},
      {with_bytes("", 254), std::nullopt},
      {"example.com.", std::nullopt},
      {" example.com", std::nullopt},
      {"example.com ", std::nullopt},
      {"example.com\xE3\x80\x80", std::nullopt},  // ideographic space
      {"example.com:443", std::nullopt},
      {"[::1]", std::nullopt},
      {"fe80::1%eth0", std::nullopt},
      {"user@example.com", std::nullopt},
      {"example.com/x", std::nullopt},
      {"a\\b.example", std::nullopt},
      {"*.example.com", std::nullopt},
      {"a_b.example", std::nullopt},
      {"a..example", std::nullopt},
      {"-a.example", std::nullopt},
      {"a-.example", std::nullopt},
      {"a\x01" "b.example", std::nullopt},
      {"a\x7F" "b.example", std::nullopt},
      {"a\xFF" "b.example", std::nullopt},
      {with_bytes("", 64) + ".example", std::nullopt},
      {"\xE2\x98\x83.example", std::nullopt},  // a symbol IDNA forbids
  };
  for (const auto& c : cases) {
    EXPECT_EQ(canonical_host(c.input), c.expected) << c.input;
  }
}

TEST(CanonicalHost, LengthIsBoundOnTheTextGivenAndOnItsAsciiForm) {
  std::string name;
  for (int i = 0; i < 4; ++i) name += with_bytes("", 62) + ".";
  name += "a";  // 253 bytes
  ASSERT_EQ(name.size(), 253u);
  EXPECT_EQ(canonical_host(name), name);
  EXPECT_FALSE(canonical_host(name + "b"));

  // 40 labels of "\u00fc" (2 bytes each) are 119 bytes as given, but 40
  // labels "xn--tda" are 319 bytes: refused, as their canonical form would
  // not read again. A shorter run of the same labels stays a host.
  std::string wide;
  std::string wide_short;
  for (int i = 0; i < 40; ++i) wide += std::string(i ? "." : "") + "\xC3\xBC";
  for (int i = 0; i < 30; ++i) wide_short += std::string(i ? "." : "") + "\xC3\xBC";
  EXPECT_FALSE(canonical_host(wide)) << wide.size();
  auto shorter = canonical_host(wide_short);
  ASSERT_TRUE(shorter);
  EXPECT_LE(shorter->size(), 253u);
  EXPECT_EQ(canonical_host(*shorter), shorter);
}

TEST(EmbeddedIpv4, MappedCompatibleAndNat64Only) {
  const struct {
    std::string text;
    std::optional<std::uint32_t> embedded;
  } cases[] = {
      {"::ffff:127.0.0.1", 0x7f000001},
      {"::ffff:10.0.0.1", 0x0a000001},
      {"::10.0.0.1", 0x0a000001},
      {"64:ff9b::127.0.0.1", 0x7f000001},
      {"::", std::nullopt},
      {"::1", std::nullopt},
      {"64:ff9b:1::a00:1", std::nullopt},
      {"fd00::a00:1", std::nullopt},
      {"2001:db8::1", std::nullopt},
      {"10.0.0.1", std::nullopt},
  };
  for (const auto& c : cases) {
    auto address = parse_address(c.text);
    ASSERT_TRUE(address) << c.text;
    EXPECT_EQ(embedded_ipv4(*address), c.embedded) << c.text;
  }
}

TEST(CanonicalPattern, WildcardsAndLiteralLabels) {
  const Case cases[] = {
      {"*.Example.COM", "*.example.com"},
      {"**.example.com", "**.example.com"},
      {"api-*.example.com", "api-*.example.com"},
      {"a?c.example.com", "a?c.example.com"},
      {"*.b\xC3\xBC" "cher.example", "*.xn--bcher-kva.example"},
      {"*.\xE6\x97\xA5\xE6\x9C\xAC", "*.xn--wgv71a"},  // letters of any script count
      {"example.com", "example.com"},               // no wildcard: a host
      {"EXAMPLE.com", "example.com"},
      {"**.*.example.com", "**.*.example.com"},
      {"**.**.example.com", std::nullopt},
      {"**.a.**.example.com", std::nullopt},
      {"a**.example.com", std::nullopt},
      {"***.example.com", std::nullopt},
      {"*", std::nullopt},
      {"*.*", std::nullopt},
      {"**.", std::nullopt},
      {"**.*", std::nullopt},
      {"*.?", std::nullopt},
      {"*.example.com.", std::nullopt},
      {" *.example.com", std::nullopt},
      {"*\xC3\xBC.example", std::nullopt},  // non-ASCII in a wildcard label
      {"*.-a.example", std::nullopt},
      {"*-.example", std::nullopt},
      {"*.a_b.example", std::nullopt},
      {"*.a:b.example", std::nullopt},
      {"*.a..example", std::nullopt},
      {"*." + with_bytes("", 64), std::nullopt},
      {"*." + with_bytes("", 252), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(canonical_pattern(c.input), c.expected) << c.input;
  }
}

TEST(MatchesPattern, Table) {
  const struct {
    std::string pattern;
    std::string host;
    bool matches;
  } cases[] = {
      {"example.com", "example.com", true},
      {"example.com", "a.example.com", false},
      {"*.example.com", "a.example.com", true},
      {"*.example.com", "a.b.example.com", true},
      {"*.example.com", "example.com", false},
      {"**.example.com", "example.com", true},
      {"**.example.com", "a.b.example.com", true},
      {"**.example.com", "badexample.com", false},
      {"*.example.com", "aexample.com", false},
      {"a?c.example.com", "abc.example.com", true},
      {"a?c.example.com", "ac.example.com", false},
      {"a?c.example.com", "a.c.example.com", true},  // "?" is one byte, a dot too
      {"api*.example.com", "api.x.example.com", true},  // "*" swallows dots
      {"example.com", "EXAMPLE.com", false},
      {"*", "", true},
      {"**.*", "", true},
      {"*.a", "", false},
      {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "aXbYbZ", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(matches_pattern(c.pattern, c.host), c.matches) << c.pattern << " ~ " << c.host;
  }
}

}  // namespace
}  // namespace kelto::network_policy
