#include "kelto_computer_use_contract/observation.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kelto::computer_use {
namespace {

constexpr const char* kNode =
    R"({"element_index":3,"window_index":0,"role":"AXButton","label":"Send","value":"","enabled":true,)"
    R"("focused":false,"secure":false,"actions":["AXPress"],"semantic_capabilities":[]})";

template <class T>
Status reads(std::string_view text) {
  auto read = json::read_text<T>(text);
  if (!read) return fail(read.error());
  return ok();
}

TEST(ObservationRecords, StrictReadersOfTheHelpersObjects) {
  struct Case {
    const char* what;
    Status read;
    const char* reason;  // nullptr: reads
  } cases[] = {
      {"node with the ten required keys", reads<AccessibilityNode>(kNode), nullptr},
      {"node with an extra key",
       reads<AccessibilityNode>(
           R"({"element_index":3,"window_index":0,"role":"r","label":"l","value":"","enabled":true,"focused":false,)"
           R"("secure":false,"actions":[],"semantic_capabilities":[],"help":"x"})"),
       "json_unknown_key"},
      {"node without capabilities",
       reads<AccessibilityNode>(
           R"({"element_index":3,"window_index":0,"role":"r","label":"l","value":"","enabled":true,"focused":false,)"
           R"("secure":false,"actions":[]})"),
       "json_missing_key"},
      {"node with an unknown capability",
       reads<AccessibilityNode>(
           R"({"element_index":3,"window_index":0,"role":"r","label":"l","value":"","enabled":true,"focused":false,)"
           R"("secure":false,"actions":[],"semantic_capabilities":["press"]})"),
       "json_unknown_variant"},
      {"window without focused",
       reads<WindowSummary>(R"({"index":0,"title":"Inbox"})"),
       "json_missing_key"},
      {"window with a negative index",
       reads<WindowSummary>(R"({"index":-1,"title":"Inbox","focused":true})"),
       "json_number_out_of_range"},
      {"bounds missing height",
       reads<ScreenshotBounds>(R"({"x":0,"y":0,"width":1})"),
       "json_missing_key"},
      {"artifact with an extra key",
       reads<ScreenshotArtifact>(R"({"artifact_path":"a","width":1,"height":1,"format":"png"})"),
       "json_unknown_key"},
      {"recoverable window: hidden without the app_ prefix",
       reads<RecoverableWindowSummary>(R"({"window_index":1,"title_hint":"t","conditions":["hidden"]})"),
       "json_unknown_variant"},
      {"recoverable window: app_hidden",
       reads<RecoverableWindowSummary>(
           R"({"window_index":1,"title_hint":"t","conditions":["app_hidden",{"minimized":null}]})"),
       nullptr},
  };
  for (const auto& c : cases) {
    if (c.reason == nullptr) {
      EXPECT_TRUE(c.read) << c.what;
    } else {
      ASSERT_FALSE(c.read) << c.what;
      EXPECT_EQ(c.read.error(), c.reason) << c.what;
    }
  }
}

TEST(ObservationRecords, WindowOptionalBounds) {
  auto window = *json::read_text<WindowSummary>(
      R"({"index":0,"title":"Inbox","focused":true,"screenshot_bounds":[0,0,10,20],"desktop_bounds":null})");
  EXPECT_FALSE(window.desktop_bounds);
  ASSERT_TRUE(window.screenshot_bounds);
  EXPECT_EQ(window.screenshot_bounds->height, 20u);
  EXPECT_EQ(json::write(window),
            R"({"index":0,"title":"Inbox","focused":true,"screenshot_bounds":{"x":0,"y":0,"width":10,"height":20}})");
}

TEST(ObservationRecords, WrittenForms) {
  auto node = *json::read_text<AccessibilityNode>(kNode);
  EXPECT_EQ(json::write(node), kNode);  // ten keys, the list last
  node.semantic_capabilities = {SemanticCapability::focus, SemanticCapability::set_value};
  node.checked = false;
  EXPECT_EQ(json::write(node),
            R"({"element_index":3,"window_index":0,"role":"AXButton","label":"Send","value":"","enabled":true,)"
            R"("focused":false,"secure":false,"actions":["AXPress"],"semantic_capabilities":["focus","set_value"],)"
            R"("checked":false})");

  AppSummary app{.app = "app_1", .display_name = "Mail", .icon_ref = std::nullopt, .running = true,
                 .authorization_state = AppAuthorizationState::not_determined};
  EXPECT_EQ(json::write(app),
            R"({"app":"app_1","display_name":"Mail","running":true,"authorization_state":"not_determined"})");

  AppState empty{.app = "app_1", .state_generation = 4, .selected_window_index = 0, .windows = {}, .nodes = {},
                 .text = "", .truncated = {}, .screenshot = {.artifact_path = "f", .width = 2, .height = 3}};
  EXPECT_EQ(json::write(empty),
            R"({"app":"app_1","state_generation":4,"selected_window_index":0,"windows":[],"nodes":[],"text":"",)"
            R"("truncated":{"nodes":false,"text":false},"screenshot":{"artifact_path":"f","width":2,"height":3}})");

  WindowCatalog catalog{.app = "app_1", .window_catalog_generation = 9,
                        .windows = {{.window_index = 2, .title_hint = "Draft",
                                     .conditions = {WindowRecoveryCondition::minimized,
                                                    WindowRecoveryCondition::not_onscreen}}}};
  EXPECT_EQ(json::write(catalog),
            R"({"app":"app_1","window_catalog_generation":9,"windows":[{"window_index":2,"title_hint":"Draft",)"
            R"("conditions":["minimized","not_onscreen"]}]})");
}

}  // namespace
}  // namespace kelto::computer_use
