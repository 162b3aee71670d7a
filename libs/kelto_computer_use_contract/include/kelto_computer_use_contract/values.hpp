#pragma once

// Where and how a request acts: targets on a window's screenshot or on its
// semantic observation, and the small named choices of pointer and keyboard
// actions. Read and written through the record reader; reading checks shape
// and integer widths only (request validation bounds the values).

#include <cstdint>
#include <variant>

#include "kelto_computer_use_contract/record_forms.hpp"

namespace kelto::computer_use {

enum class MouseButton : std::uint8_t { left, middle, right };
enum class ScrollDirection : std::uint8_t { up, down, left, right };
// Absent where an operation leaves it out: the element's show-menu action.
enum class SecondaryAction : std::uint8_t { increment, decrement };
enum class TypingProfile : std::uint8_t { standard, compatibility };
enum class DragProfile : std::uint8_t { standard, deliberate };
// The one desktop the coordinate actions address.
enum class DesktopScope : std::uint8_t { primary };

// An element of the app's semantic observation, by the index it was given.
struct SemanticTarget {
  std::uint32_t element_index{};
  static constexpr auto positional = json::Positional::exact_length;
  static constexpr auto keys = json::keys(json::required("element_index", &SemanticTarget::element_index));
  friend bool operator==(const SemanticTarget&, const SemanticTarget&) = default;
};

// A position in screenshot pixels.
struct ScreenshotPoint {
  std::uint32_t x{};
  std::uint32_t y{};
  static constexpr auto positional = json::Positional::exact_length;
  static constexpr auto keys =
      json::keys(json::required("x", &ScreenshotPoint::x), json::required("y", &ScreenshotPoint::y));
  friend bool operator==(const ScreenshotPoint&, const ScreenshotPoint&) = default;
};

// Told apart by its keys alone: an element first, then a point. An object
// with both kinds of keys is neither.
using ClickTarget = std::variant<SemanticTarget, ScreenshotPoint>;

struct DragTarget {
  ScreenshotPoint start;
  ScreenshotPoint end;
  static constexpr auto positional = json::Positional::exact_length;
  static constexpr auto keys =
      json::keys(json::required("start", &DragTarget::start), json::required("end", &DragTarget::end));
  friend bool operator==(const DragTarget&, const DragTarget&) = default;
};

}  // namespace kelto::computer_use

template <>
inline constexpr auto kelto::json::enum_names<kelto::computer_use::MouseButton> =
    std::array{"left", "middle", "right"};
template <>
inline constexpr auto kelto::json::enum_names<kelto::computer_use::ScrollDirection> =
    std::array{"up", "down", "left", "right"};
template <>
inline constexpr auto kelto::json::enum_names<kelto::computer_use::SecondaryAction> =
    std::array{"increment", "decrement"};
template <>
inline constexpr auto kelto::json::enum_names<kelto::computer_use::TypingProfile> =
    std::array{"standard", "compatibility"};
template <>
inline constexpr auto kelto::json::enum_names<kelto::computer_use::DragProfile> =
    std::array{"standard", "deliberate"};
template <>
inline constexpr auto kelto::json::enum_names<kelto::computer_use::DesktopScope> = std::array{"primary"};
template <>
inline constexpr bool kelto::json::untagged<kelto::computer_use::ClickTarget> = true;
