#include "kelto_core/secret.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

namespace kelto {
namespace {

TEST(FreshToken, IsLowerCaseHexTwoDigitsPerByte) {
  auto token = fresh_token(32).value();
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(token, fresh_token(32).value());
  EXPECT_EQ(fresh_token(0).value(), "");
}

TEST(FreshToken, DrawsAtMost256BytesPerEntropyCall) {
  std::vector<std::size_t> calls;
  auto recording = [&](std::span<std::uint8_t> buffer) {
    calls.push_back(buffer.size());
    for (auto& b : buffer) b = 0xAB;
    return true;
  };
  auto token = fresh_token(300, recording).value();
  EXPECT_EQ(calls, (std::vector<std::size_t>{256, 44}));
  EXPECT_EQ(token.size(), 600u);
  EXPECT_EQ(token.substr(0, 4), "abab");
}

TEST(FreshToken, FailsWholeWhenEntropyFails) {
  int call = 0;
  auto failing_second = [&](std::span<std::uint8_t>) { return ++call == 1; };
  auto token = fresh_token(512, failing_second);
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error(), "runtime_control_entropy_unavailable");
}

TEST(ConstantTimeEqual, ComparesLengthAndBytes) {
  EXPECT_TRUE(constant_time_equal("abc", "abc"));
  EXPECT_FALSE(constant_time_equal("abc", "abd"));
  EXPECT_FALSE(constant_time_equal("abc", "abcd"));
  EXPECT_TRUE(constant_time_equal("", ""));
}

TEST(Hex, RoundTripsAndRefusesBadDigits) {
  const std::uint8_t bytes[] = {0x00, 0x7f, 0xff};
  EXPECT_EQ(to_hex(bytes), "007fff");
  EXPECT_EQ(from_hex("007FfF").value(), std::string("\x00\x7f\xff", 3));
  EXPECT_FALSE(from_hex("0g"));
  EXPECT_FALSE(from_hex("abc"));
}

TEST(SecretString, TakeWipesTheSourceAndPrintsNothing) {
  std::string source = "a-long-secret-value-beyond-small-string-storage";
  const char* buffer = source.data();
  auto secret = SecretString::take(source);
  EXPECT_EQ(secret.reveal(), "a-long-secret-value-beyond-small-string-storage");
  EXPECT_TRUE(source.empty());
  EXPECT_EQ(buffer[0], '\0');  // the old bytes are zeros, not just released
  std::ostringstream printed;
  PrintTo(secret, &printed);
  EXPECT_EQ(printed.str(), "<secret>");
  SecretString moved = std::move(secret);
  EXPECT_TRUE(secret.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(moved, SecretString("a-long-secret-value-beyond-small-string-storage"));
}

}  // namespace
}  // namespace kelto
