#include <gtest/gtest.h>

#include <string>

#include "kelto_session_supervisor/session_identity.hpp"
#include "kelto_session_supervisor/session_supervisor.hpp"

namespace kelto::session_supervisor {
namespace {

const std::string kDigits = "0123456789abcdef0123456789abcdef";

struct GrammarCase {
  std::string text;
  bool packaged;
  bool source;
};

TEST(SessionIdentity, FollowsTheGrammarOfItsMode) {
  const GrammarCase cases[] = {
      {"kelto-packaged-" + kDigits, true, false},
      {"kelto-source-" + kDigits, false, true},
      {"kelto-packaged-0123456789abcdef0123456789abcdeF", false, false},  // upper-case digit
      {"kelto-packaged-" + kDigits.substr(1), false, false},              // 31 digits
      {"kelto-packaged-" + kDigits + "0", false, false},                  // 33 digits
      {"kelto-packaged-01234567-89ab-4def-8123-456789abcdef", false, false},  // hyphenated UUID
      {" kelto-packaged-" + kDigits, false, false},
      {"kelto-packaged-" + kDigits + "\n", false, false},
      {"kelto-packaged-0123456789abcdef0123456789abcdeg", false, false},
      {"Kelto-packaged-" + kDigits, false, false},
      {"kelto-packaged" + kDigits + "0", false, false},  // separator missing
      {"kelto-source-" + kDigits + "abc", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SessionIdentity::is_valid_for_mode(RuntimeMode::packaged, c.text), c.packaged)
        << c.text;
    EXPECT_EQ(SessionIdentity::is_valid_for_mode(RuntimeMode::source, c.text), c.source) << c.text;
    auto parsed = SessionIdentity::parse(RuntimeMode::packaged, std::string_view(c.text));
    EXPECT_EQ(parsed.has_value(), c.packaged) << c.text;
    if (!parsed) {
      EXPECT_EQ(parsed.error(), "runtime_session_identity_invalid");
    }
  }
  EXPECT_EQ(("kelto-packaged-" + kDigits).size(), 47u);
  EXPECT_EQ(("kelto-source-" + kDigits).size(), 45u);
}

TEST(SessionIdentity, OwnsTheParsedText) {
  auto id = SessionIdentity::parse(RuntimeMode::source, "kelto-source-" + kDigits).value();
  EXPECT_EQ(id.text(), "kelto-source-" + kDigits);
  EXPECT_EQ(id.mode(), RuntimeMode::source);
}

TEST(SessionSupervisor, GeneratesFreshValidIdentifiers) {
  for (auto mode : {RuntimeMode::packaged, RuntimeMode::source}) {
    auto first = SessionSupervisor::create(mode, {"/state", "/data"}).value();
    auto second = SessionSupervisor::create(mode, {"/state", "/data"}).value();
    EXPECT_NE(first.session_id(), second.session_id());
    EXPECT_TRUE(SessionIdentity::parse(mode, first.session_id()));
    EXPECT_EQ(first.roots().data_root, "/data");
    // Version and variant digits of a version-4 UUID.
    auto digits = first.session_id().substr(first.session_id().size() - kSessionDigits);
    EXPECT_EQ(digits[12], '4');
    EXPECT_NE(std::string("89ab").find(digits[16]), std::string::npos);
  }
}

TEST(SessionSupervisor, RefusesToInventAnIdentifierWithoutEntropy) {
  auto broken = [](std::span<std::uint8_t>) { return false; };
  auto created = SessionSupervisor::create(RuntimeMode::packaged, {}, broken);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error(), "runtime_control_entropy_unavailable");
}

}  // namespace
}  // namespace kelto::session_supervisor
