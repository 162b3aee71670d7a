#include "kelto_core/text.hpp"

#include <gtest/gtest.h>

namespace kelto::text {
namespace {

TEST(Text, AsciiCaseTouchesOnlyLetters) {
  EXPECT_EQ(ascii_upper("kelto_Connector-1 \xC3\xA9"), "KELTO_CONNECTOR-1 \xC3\xA9");
  EXPECT_TRUE(starts_with_ignoring_ascii_case("kelto_connector_widget_x", "KELTO_CONNECTOR_WIDGET_"));
  EXPECT_TRUE(starts_with_ignoring_ascii_case("KELTO_x", "kelto_"));
  EXPECT_FALSE(starts_with_ignoring_ascii_case("KELTO", "KELTO_"));
  EXPECT_FALSE(starts_with_ignoring_ascii_case("KELTO-X", "KELTO_"));
}

TEST(Text, PrintableIdentifiers) {
  EXPECT_TRUE(printable_identifier(std::string(256, 'a')));
  EXPECT_TRUE(printable_identifier("r\xC3\xA9sum\xC3\xA9 1"));
  EXPECT_TRUE(printable_identifier(std::string(64, 'a'), 64));
  for (std::string bad : {std::string(), std::string(257, 'a'), std::string("a\tb"), std::string("a\x7f"),
                          std::string("a\0b", 3)}) {
    EXPECT_FALSE(printable_identifier(bad)) << bad.size();
  }
  EXPECT_FALSE(printable_identifier(std::string(65, 'a'), 64));
}

}  // namespace
}  // namespace kelto::text
