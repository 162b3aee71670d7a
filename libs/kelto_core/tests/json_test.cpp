#include "kelto_core/json.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kelto::json {
namespace {

std::string nest(int depth) {
  return std::string(static_cast<std::size_t>(depth), '[') +
         std::string(static_cast<std::size_t>(depth), ']');
}

struct ParseCase {
  std::string text;
  bool ok;
  Kind kind = Kind::null;
};

TEST(JsonParse, AcceptsOneValueWithJsonWhitespaceOnly) {
  const ParseCase cases[] = {
      {" \t\r\n{} \n", true, Kind::object},
      {"{}x", false},
      {"{} {}", false},
      {"\xEF\xBB\xBF{}", false},  // byte order mark
      {"\v{}", false},            // not JSON white space
      {"", false},
      {"{\"a\":1,}", false},
      {"\"\xC3\x28\"", false},  // invalid UTF-8
      {"\"\\ud800\"", false},   // lone surrogate
      {"01", false},
      {"5", true, Kind::unsigned_integer},
      {"-1", true, Kind::negative_integer},
      {"5.0", true, Kind::fractional},
      {"5e0", true, Kind::fractional},
      {"18446744073709551615", true, Kind::unsigned_integer},
      {"18446744073709551616", true, Kind::fractional},
      {"-9223372036854775808", true, Kind::negative_integer},
      {"null", true, Kind::null},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    EXPECT_EQ(v.has_value(), c.ok) << c.text;
    if (v && c.ok) {
      EXPECT_EQ(v->kind(), c.kind) << c.text;
    }
  }
}

TEST(JsonParse, NestingLimitCountsTheOutermostValue) {
  EXPECT_TRUE(parse(nest(127)).has_value());
  auto deep = parse(nest(128));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error(), "json_depth_exceeded");
  EXPECT_EQ(parse("{x").error(), "json_syntax_invalid");
  EXPECT_TRUE(parse(nest(3), ParseOptions{.max_depth = 3}).has_value());
  EXPECT_FALSE(parse(nest(4), ParseOptions{.max_depth = 3}).has_value());
}

TEST(JsonParse, KeepsMemberOrderAndRepeatedKeys) {
  auto v = parse(R"({"b":1,"a":2,"b":3})");
  ASSERT_TRUE(v);
  const auto& obj = v->as_object();
  ASSERT_EQ(obj.size(), 3u);
  EXPECT_EQ(obj[0].key, "b");
  EXPECT_EQ(obj[1].key, "a");
  EXPECT_EQ(obj[2].value.as_unsigned(), 3u);
  EXPECT_EQ(write(*v), R"({"b":1,"a":2,"b":3})");
}

TEST(JsonParse, SortedModeKeepsTheLastRepeatedKeyAtEveryLevel) {
  auto v = parse(R"({"b":{"y":1,"x":2,"y":3},"a":2,"b2":[{"k":1,"k":2}]})",
                 ParseOptions{.duplicates = Duplicates::last_wins_sorted});
  ASSERT_TRUE(v);
  EXPECT_EQ(write(*v), R"({"a":2,"b":{"x":2,"y":3},"b2":[{"k":2}]})");
}

TEST(JsonValue, NormalizeAndNumericAccess) {
  auto v = parse(R"({"z":[{"b":1,"a":2}],"a":-3,"a":4})").value();
  v.normalize();
  EXPECT_EQ(write(v), R"({"a":4,"z":[{"a":2,"b":1}]})");
  EXPECT_EQ(Value(std::int64_t{-3}).to_i64(), -3);
  EXPECT_EQ(Value(std::uint64_t{UINT64_MAX}).to_i64(), std::nullopt);
  EXPECT_EQ(Value(std::int64_t{7}).kind(), Kind::unsigned_integer);
}

TEST(JsonValue, WipeClearsEveryString) {
  auto v = parse(R"({"secret":"s3cr3t","list":["tok"]})").value();
  v.wipe();
  EXPECT_EQ(write(v), R"({"":"","":[""]})");
}

TEST(JsonWrite, EscapesOnlyWhatJsonRequires) {
  std::string out;
  append_string(out, "a\"b\\c\b\t\n\f\r\x01\x1f/\xC3\xA9\x7f");
  EXPECT_EQ(out, "\"a\\\"b\\\\c\\b\\t\\n\\f\\r\\u0001\\u001f/\xC3\xA9\x7f\"");
  EXPECT_EQ(write(parse("[1.5,-2,1e300,0.1]").value()), "[1.5,-2,1e+300,0.1]");
  EXPECT_EQ(write(Value(2.0)), "2.0");
}

TEST(JsonWriteSorted, SortsByteOrderAndEscapesFromTheChosenCodePoint) {
  auto v = parse(R"({"b":"\u00e9\ud83d\ude00","a":[{"d":1,"c":"\u007f"}],"B":null})").value();
  EXPECT_EQ(write_sorted(v).value(),
            R"({"B":null,"a":[{"c":")" "\x7f" R"(","d":1}],"b":"\u00e9\ud83d\ude00"})");
  EXPECT_EQ(write_sorted(v, SortedWriteOptions{.escape_from = 0x7F}).value(),
            R"({"B":null,"a":[{"c":"\u007f","d":1}],"b":"\u00e9\ud83d\ude00"})");
  EXPECT_EQ(write_sorted(v, SortedWriteOptions{.escape_from = 0x110000}).value(),
            "{\"B\":null,\"a\":[{\"c\":\"\x7f\",\"d\":1}],\"b\":\"\xC3\xA9\xF0\x9F\x98\x80\"}");
}

TEST(JsonWriteSorted, RefusesWhatTheCanonicalFormCannotHold) {
  auto fraction = parse(R"({"v":1.0})").value();
  EXPECT_EQ(write_sorted(fraction, SortedWriteOptions{.allow_fractional = false}).error(),
            "json_fractional_number");
  auto repeated = parse(R"({"k":1,"k":2})").value();
  EXPECT_EQ(write_sorted(repeated).error(), "json_duplicate_key");
  EXPECT_EQ(write_sorted(repeated, SortedWriteOptions{.refuse_duplicates = false}).value(),
            R"({"k":2})");
}

}  // namespace
}  // namespace kelto::json
