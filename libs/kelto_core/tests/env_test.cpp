#include "kelto_core/env.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kelto {
namespace {

TEST(Environment, KeepsOrderFirstOfRepeatedNamesAndBuildsABlock) {
  auto env = Environment::from_entries({"A=1", "B==x", "A=2", "NOEQUALS", "C="});
  EXPECT_EQ(env.get("A"), "1");
  EXPECT_EQ(env.get("B"), "=x");
  EXPECT_EQ(env.get("C"), "");
  EXPECT_FALSE(env.get("NOEQUALS"));
  env.set("B", "y");
  env.set("D", "4");
  EXPECT_TRUE(env.remove("A"));
  EXPECT_FALSE(env.remove("A"));
  Environment::Block block(env);
  std::vector<std::string> seen;
  for (char* const* p = block.envp(); *p != nullptr; ++p) seen.emplace_back(*p);
  EXPECT_EQ(seen, (std::vector<std::string>{"B=y", "C=", "D=4"}));
}

TEST(Environment, FromProcessSeesTheRealEnvironment) {
  auto env = Environment::from_process();
  EXPECT_TRUE(env.get("PATH").has_value());
}

TEST(TrimmedEnvVar, TrimsUnicodeWhiteSpaceAndTreatsBlankAsAbsent) {
  struct Case {
    const char* entry;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"V=value", "value"},
      {"V=  spaced value \t\n", "spaced value"},
      {"V=\xC2\xA0nbsp\xE3\x80\x80", "nbsp"},  // U+00A0 and U+3000
      {"V=", std::nullopt},
      {"V= \t ", std::nullopt},
      {"V=\xE2\x80\x8A", std::nullopt},  // U+200A hair space only
      {"V=bad\xFF", std::nullopt},        // not valid text
      {"V=\xC0\xAF", std::nullopt},       // overlong form
      {"OTHER=x", std::nullopt},
  };
  for (const auto& c : cases) {
    auto env = Environment::from_entries({c.entry});
    EXPECT_EQ(desktop_release::trimmed_env_var(env, "V"), c.expected) << c.entry;
  }
}

}  // namespace
}  // namespace kelto
