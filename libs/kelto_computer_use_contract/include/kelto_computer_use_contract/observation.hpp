#pragma once

// What the agent may see of the desktop: the observed state of one app with
// its windows, accessibility nodes, projected text and frame; the apps that
// can be listed or found; and an app's windows that are hidden and can be
// brought back. The provider reads the helper's window and node objects
// straight into these records, so their readers are strict.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelto_computer_use_contract/clipboard.hpp"
#include "kelto_computer_use_contract/record_forms.hpp"
#include "kelto_core/record.hpp"

namespace kelto::computer_use {

enum class SemanticCapability : std::uint8_t { focus, set_value };
enum class AppAuthorizationState : std::uint8_t { denied, not_determined, allow_once, always_allow };
enum class WindowRecoveryCondition : std::uint8_t { app_hidden, minimized, offscreen, not_onscreen };

// A rectangle in screenshot pixels.
struct ScreenshotBounds {
  std::uint32_t x{};
  std::uint32_t y{};
  std::uint32_t width{};
  std::uint32_t height{};

  friend bool operator==(const ScreenshotBounds&, const ScreenshotBounds&) = default;

  static constexpr auto keys = json::keys(json::required("x", &ScreenshotBounds::x),
                                          json::required("y", &ScreenshotBounds::y),
                                          json::required("width", &ScreenshotBounds::width),
                                          json::required("height", &ScreenshotBounds::height));
};

// What the observation had to cut at its own limits.
struct TruncatedState {
  bool nodes = false;
  bool text = false;

  friend bool operator==(const TruncatedState&, const TruncatedState&) = default;

  static constexpr auto keys = json::keys(json::required("nodes", &TruncatedState::nodes),
                                          json::required("text", &TruncatedState::text));
};

struct WindowSummary {
  std::uint32_t index{};
  std::string title{};
  bool focused = false;
  std::optional<ScreenshotBounds> screenshot_bounds{};
  std::optional<DesktopBounds> desktop_bounds{};

  friend bool operator==(const WindowSummary&, const WindowSummary&) = default;

  static constexpr auto keys = json::keys(
      json::required("index", &WindowSummary::index), json::required("title", &WindowSummary::title),
      json::required("focused", &WindowSummary::focused),
      json::nullable("screenshot_bounds", &WindowSummary::screenshot_bounds, json::Emit::omit_when_absent),
      json::nullable("desktop_bounds", &WindowSummary::desktop_bounds, json::Emit::omit_when_absent));
};

struct AccessibilityNode {
  std::uint32_t element_index{};
  std::uint32_t window_index{};
  std::string role{};
  std::string label{};
  std::string value{};
  bool enabled = false;
  bool focused = false;
  bool secure = false;
  std::vector<std::string> actions{};
  std::vector<SemanticCapability> semantic_capabilities{};
  std::optional<ScreenshotBounds> screenshot_bounds{};
  // Only for elements that have such a state.
  std::optional<bool> selected{};
  std::optional<bool> checked{};
  std::optional<bool> expanded{};

  friend bool operator==(const AccessibilityNode&, const AccessibilityNode&) = default;

  static constexpr auto keys = json::keys(
      json::required("element_index", &AccessibilityNode::element_index),
      json::required("window_index", &AccessibilityNode::window_index),
      json::required("role", &AccessibilityNode::role), json::required("label", &AccessibilityNode::label),
      json::required("value", &AccessibilityNode::value),
      json::required("enabled", &AccessibilityNode::enabled),
      json::required("focused", &AccessibilityNode::focused),
      json::required("secure", &AccessibilityNode::secure),
      json::required("actions", &AccessibilityNode::actions),
      json::required("semantic_capabilities", &AccessibilityNode::semantic_capabilities),
      json::nullable("screenshot_bounds", &AccessibilityNode::screenshot_bounds,
                     json::Emit::omit_when_absent),
      json::nullable("selected", &AccessibilityNode::selected, json::Emit::omit_when_absent),
      json::nullable("checked", &AccessibilityNode::checked, json::Emit::omit_when_absent),
      json::nullable("expanded", &AccessibilityNode::expanded, json::Emit::omit_when_absent));
};

struct AppState {
  std::string app{};
  std::uint64_t state_generation{};
  std::uint32_t selected_window_index{};
  std::vector<WindowSummary> windows{};
  std::vector<AccessibilityNode> nodes{};
  std::string text{};
  TruncatedState truncated{};
  ScreenshotArtifact screenshot{};

  friend bool operator==(const AppState&, const AppState&) = default;

  static constexpr auto keys = json::keys(
      json::required("app", &AppState::app), json::required("state_generation", &AppState::state_generation),
      json::required("selected_window_index", &AppState::selected_window_index),
      json::required("windows", &AppState::windows), json::required("nodes", &AppState::nodes),
      json::required("text", &AppState::text), json::required("truncated", &AppState::truncated),
      json::required("screenshot", &AppState::screenshot));
};

struct AppSummary {
  std::string app{};
  std::string display_name{};
  std::optional<std::string> icon_ref{};
  bool running = false;
  AppAuthorizationState authorization_state{};

  friend bool operator==(const AppSummary&, const AppSummary&) = default;

  static constexpr auto keys =
      json::keys(json::required("app", &AppSummary::app),
                 json::required("display_name", &AppSummary::display_name),
                 json::nullable("icon_ref", &AppSummary::icon_ref, json::Emit::omit_when_absent),
                 json::required("running", &AppSummary::running),
                 json::required("authorization_state", &AppSummary::authorization_state));
};

struct RecoverableWindowSummary {
  std::uint32_t window_index{};
  std::string title_hint{};
  std::vector<WindowRecoveryCondition> conditions{};  // why it cannot be seen

  friend bool operator==(const RecoverableWindowSummary&, const RecoverableWindowSummary&) = default;

  static constexpr auto keys =
      json::keys(json::required("window_index", &RecoverableWindowSummary::window_index),
                 json::required("title_hint", &RecoverableWindowSummary::title_hint),
                 json::required("conditions", &RecoverableWindowSummary::conditions));
};

struct WindowCatalog {
  std::string app{};
  std::uint64_t window_catalog_generation{};
  std::vector<RecoverableWindowSummary> windows{};

  friend bool operator==(const WindowCatalog&, const WindowCatalog&) = default;

  static constexpr auto keys =
      json::keys(json::required("app", &WindowCatalog::app),
                 json::required("window_catalog_generation", &WindowCatalog::window_catalog_generation),
                 json::required("windows", &WindowCatalog::windows));
};

}  // namespace kelto::computer_use

namespace kelto::json {
template <>
inline constexpr auto enum_names<computer_use::SemanticCapability> =
    std::array<std::string_view, 2>{"focus", "set_value"};
template <>
inline constexpr auto enum_names<computer_use::AppAuthorizationState> =
    std::array<std::string_view, 4>{"denied", "not_determined", "allow_once", "always_allow"};
template <>
inline constexpr auto enum_names<computer_use::WindowRecoveryCondition> =
    std::array<std::string_view, 4>{"app_hidden", "minimized", "offscreen", "not_onscreen"};
}  // namespace kelto::json
