#include "kelto_computer_use_contract/clipboard.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kelto::computer_use {
namespace {

TEST(ClipboardText, BoundAtSixtyFourKibibytes) {
  const std::string at_limit(kClipboardTextLimit, 'a');
  const std::string over(kClipboardTextLimit + 1, 'a');
  EXPECT_TRUE(ClipboardText::make(at_limit));
  EXPECT_EQ(ClipboardText::make(over).error(), "computer_request_invalid");
  EXPECT_TRUE(json::read_text<ClipboardText>(json::quote(at_limit)));
  EXPECT_EQ(json::read_text<ClipboardText>(json::quote(over)).error(), "clipboard_text_exceeds_byte_limit");
  EXPECT_EQ(json::read_text<ClipboardText>("12").error(), "json_type_invalid");
  // Bytes count, not characters: 21,846 three-byte characters are 65,538 bytes.
  std::string wide;
  for (int i = 0; i < 21846; ++i) wide += "\xE2\x82\xAC";
  EXPECT_EQ(json::read_text<ClipboardText>(json::quote(wide)).error(), "clipboard_text_exceeds_byte_limit");
}

ClipboardReadResult result(std::string_view text) {
  auto read = json::read_text<ClipboardReadResult>(text);
  EXPECT_TRUE(read) << text;
  return read ? *read : ClipboardReadResult{};
}

TEST(ClipboardReadResult, ValidateForRequest) {
  struct Case {
    const char* text;
    bool include_text;
    bool passes;
  } cases[] = {
      {R"({"types":[],"text_status":"not_requested"})", false, true},
      {R"({"types":["plain_text","image","file_link","html","rich_text","pdf","other"],"text_status":"not_requested"})",
       false, true},
      {R"({"types":["image","plain_text"],"text_status":"not_requested"})", false, false},
      {R"({"types":["plain_text","plain_text"],"text_status":"not_requested"})", false, false},
      {R"({"types":["plain_text"],"text_status":"unavailable"})", false, false},
      // Text arrives only when asked for and included, with plain text listed.
      {R"({"types":["plain_text"],"text_status":"included","text":"hi"})", true, true},
      {R"({"types":["plain_text"],"text_status":"included","text":"hi"})", false, false},
      {R"({"types":["plain_text"],"text_status":"too_large","text":"hi"})", true, false},
      {R"({"types":["html"],"text_status":"included","text":"hi"})", true, false},
      // Asked for but absent: unavailable always, too large only over plain text.
      {R"({"types":["image"],"text_status":"unavailable"})", true, true},
      {R"({"types":["plain_text"],"text_status":"too_large"})", true, true},
      {R"({"types":["image"],"text_status":"too_large"})", true, false},
      {R"({"types":["plain_text"],"text_status":"not_requested"})", true, false},
      {R"({"types":["plain_text"],"text_status":"included"})", true, false},
  };
  for (const auto& c : cases) {
    auto checked = result(c.text).validate_for_request(c.include_text);
    EXPECT_EQ(checked.has_value(), c.passes) << c.text << " include_text=" << c.include_text;
    if (!checked) {
      EXPECT_EQ(checked.error(), "computer_request_invalid");
    }
  }
  // More kinds than the set has cannot be ascending either way; the count goes first.
  ClipboardReadResult eight;
  eight.types.assign(8, ClipboardContentType::other);
  eight.text_status = ClipboardTextStatus::not_requested;
  EXPECT_FALSE(eight.validate_for_request(false));
}

TEST(ClipboardReadResult, WritesTextOnlyWhenPresent) {
  EXPECT_EQ(json::write(result(R"({"text_status":"unavailable","types":["image"],"text":null})")),
            R"({"types":["image"],"text_status":"unavailable"})");
  EXPECT_EQ(json::write(result(R"({"types":["plain_text"],"text_status":"included","text":"\u00e9"})")),
            "{\"types\":[\"plain_text\"],\"text_status\":\"included\",\"text\":\"\xC3\xA9\"}");
  EXPECT_EQ(json::read_text<ClipboardReadResult>(R"({"types":[],"text_status":"unavailable","extra":1})").error(),
            "json_unknown_key");
  EXPECT_EQ(json::read_text<ClipboardReadResult>(R"({"types":[]})").error(), "json_missing_key");
}

DesktopState desktop(std::uint32_t captured_width, std::uint32_t captured_height) {
  return DesktopState{
      .desktop_scope = DesktopScope::primary,
      .state_generation = 7,
      .screenshot = {.artifact_path = "/tmp/frame.png", .width = captured_width, .height = captured_height},
      .coordinate_space = {.captured_width = captured_width,
                           .captured_height = captured_height,
                           .desktop_bounds = {.x_micropoints = -1'000'000,
                                              .y_micropoints = 0,
                                              .width_micropoints = 1'512'000'000,
                                              .height_micropoints = 982'000'000}},
  };
}

TEST(DesktopState, Validate) {
  EXPECT_TRUE(desktop(2048, 1152).validate());
  EXPECT_TRUE(desktop(1, 1).validate());
  EXPECT_EQ(desktop(2049, 1152).validate().error(), "computer_coordinate_lease_invalid");
  EXPECT_EQ(desktop(2048, 0).validate().error(), "computer_coordinate_lease_invalid");
  auto flat = desktop(2048, 1152);
  flat.coordinate_space.desktop_bounds.height_micropoints = 0;
  EXPECT_EQ(flat.validate().error(), "computer_coordinate_lease_invalid");
  auto first = desktop(2048, 1152);
  first.state_generation = 0;
  EXPECT_EQ(first.validate().error(), "computer_request_invalid");
  auto narrower = desktop(2048, 1152);
  narrower.screenshot.width = 2047;
  EXPECT_EQ(narrower.validate().error(), "computer_request_invalid");
  // The lease check comes first when both are broken.
  auto both = desktop(4096, 1152);
  both.state_generation = 0;
  EXPECT_EQ(both.validate().error(), "computer_coordinate_lease_invalid");
}

TEST(DesktopRecords, ReadAndWrite) {
  const auto state = desktop(2048, 1152);
  const std::string written = json::write(state);
  EXPECT_EQ(written,
            R"({"desktop_scope":"primary","state_generation":7,)"
            R"("screenshot":{"artifact_path":"/tmp/frame.png","width":2048,"height":1152},)"
            R"("coordinate_space":{"captured_width":2048,"captured_height":1152,"desktop_bounds":)"
            R"({"x_micropoints":-1000000,"y_micropoints":0,"width_micropoints":1512000000,"height_micropoints":982000000}}})");
  EXPECT_EQ(*json::read_text<DesktopState>(written), state);

  EXPECT_EQ(json::read_text<DesktopScope>(R"("secondary")").error(), "json_unknown_variant");
  EXPECT_EQ(*json::read_text<DesktopScope>(R"({"primary":null})"), DesktopScope::primary);
  EXPECT_EQ(json::read_text<DesktopBounds>(
                R"({"x_micropoints":0,"y_micropoints":0,"width_micropoints":1,"height_micropoints":1,"z":0})")
                .error(),
            "json_unknown_key");
  EXPECT_EQ(json::read_text<DesktopBounds>(R"({"x_micropoints":0,"y_micropoints":0,"width_micropoints":1})").error(),
            "json_missing_key");
  EXPECT_EQ(json::read_text<DesktopBounds>(
                R"({"x_micropoints":0,"y_micropoints":0,"width_micropoints":-1,"height_micropoints":1})")
                .error(),
            "json_number_out_of_range");
}

TEST(ScreenshotRegion, UnsignedAndSummedWide) {
  EXPECT_EQ(json::read_text<ScreenshotRegion>(R"({"x":-1,"y":0,"width":10,"height":10})").error(),
            "json_number_out_of_range");
  EXPECT_EQ(json::read_text<ScreenshotRegion>(R"({"x":0,"y":0,"width":10})").error(), "json_missing_key");
  EXPECT_EQ(json::read_text<ScreenshotRegion>(R"({"x":0,"y":0,"width":1,"height":1,"depth":1})").error(),
            "json_unknown_key");
  auto region = *json::read_text<ScreenshotRegion>(R"({"x":4294967295,"y":1,"width":4294967295,"height":2})");
  EXPECT_EQ(region.right(), 8589934590u);  // no wrap to a small number
  EXPECT_EQ(region.bottom(), 3u);
  EXPECT_EQ(json::write(region), R"({"x":4294967295,"y":1,"width":4294967295,"height":2})");
}

TEST(ClipboardWriteSets, Names) {
  EXPECT_EQ(json::write(ClipboardWriteDisposition::explicit_write), R"("explicit")");
  EXPECT_EQ(*json::read_text<ClipboardWriteDisposition>(R"("temporary")"), ClipboardWriteDisposition::temporary);
  EXPECT_EQ(*json::read_text<ClipboardWriteContentType>(R"("file_link")"), ClipboardWriteContentType::file_link);
  EXPECT_EQ(json::read_text<ClipboardWriteContentType>(R"("plain_text")").error(), "json_unknown_variant");
}

}  // namespace
}  // namespace kelto::computer_use
