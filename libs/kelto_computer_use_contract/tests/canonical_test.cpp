#include "kelto_computer_use_contract/canonical.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "kelto_core/sha256.hpp"

namespace kelto::computer_use {
namespace {

TEST(CanonicalJson, SortsKeysByBytesAndKeepsArrayOrder) {
  json::Value inner{json::Object{}};
  inner.push("z", 1);
  inner.push("a", 2);
  json::Value v{json::Object{}};
  v.push("b", 1);
  v.push("a", json::Array{inner, json::Array{}});
  v.push("ab", json::Object{});
  v.push("B", nullptr);
  EXPECT_EQ(*canonical_json_bytes(v), R"({"B":null,"a":[{"a":2,"z":1},[]],"ab":{},"b":1})");
}

TEST(CanonicalJson, EscapesOnlyWhatJsonRequires) {
  json::Value v{std::string("\n\t\"\\\x01\xC3\xA9/\x7F")};
  EXPECT_EQ(*canonical_json_bytes(v), "\"\\n\\t\\\"\\\\\\u0001\xC3\xA9/\x7F\"");
}

TEST(CanonicalJson, WritesWholeIntegerRangesAndFailsOnRepeatedKey) {
  json::Value v{json::Array{std::numeric_limits<std::uint64_t>::max(),
                            std::numeric_limits<std::int64_t>::min(), 0}};
  EXPECT_EQ(*canonical_json_bytes(v), "[18446744073709551615,-9223372036854775808,0]");
  json::Value twice{json::Object{}};
  twice.push("a", 1);
  twice.push("a", 2);
  EXPECT_EQ(canonical_json_bytes(twice).error(), "computer_request_invalid");
}

TEST(CanonicalJson, HexAndDigest) {
  EXPECT_EQ(hex_digest(std::string("\x00\xAB\xFF", 3)), "00abff");
  EXPECT_EQ(hex_digest(""), "");
  json::Value v{json::Object{}};
  v.push("b", true);
  v.push("a", "x");
  EXPECT_EQ(*canonical_digest(v), *sha256_hex(R"({"a":"x","b":true})"));
}

TEST(BoundedPrintable, RefusesAndAdmits) {
  struct Case {
    std::string text;
    bool refused;
  } cases[] = {
      {"", true},
      {" lead", true},
      {"trail ", true},
      {"a\tb", true},
      {"a\xC2\x85" "b", true},       // NEL is a C1 control
      {"\xE3\x80\x80wide", true},    // U+3000 leads
      {"a\x7F", true},
      {"\xFF", true},                // not UTF-8
      {"two words", false},
      {"a\xC2\xA0" "b", false},      // no-break space inside
      {"caf\xC3\xA9", false},
      {std::string(256, 'x'), false},
      {std::string(257, 'x'), true},
  };
  for (const auto& c : cases) EXPECT_EQ(validate_bounded_printable(c.text, 256), c.refused) << c.text;
  EXPECT_TRUE(validate_bounded_printable("caf\xC3\xA9", 4));  // five bytes
}

TEST(TextValue, BoundAndNul) {
  EXPECT_TRUE(validate_text(""));
  EXPECT_TRUE(validate_text(std::string(65536, 'a')));
  EXPECT_FALSE(validate_text(std::string(65537, 'a')));
  EXPECT_FALSE(validate_text(std::string("a\0b", 3)));
}

}  // namespace
}  // namespace kelto::computer_use
