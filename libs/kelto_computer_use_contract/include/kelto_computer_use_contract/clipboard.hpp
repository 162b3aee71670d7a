#pragma once

// Clipboard and primary-desktop records: bounded clipboard text, what a
// clipboard read found and what a write puts, and the primary desktop with
// the mapping between its captured frame and desktop micropoints (one
// millionth of a display point). The helper's replies are read with these
// readers, so each refuses what it does not list.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelto_computer_use_contract/record_forms.hpp"
#include "kelto_computer_use_contract/values.hpp"
#include "kelto_core/record.hpp"
#include "kelto_core/result.hpp"

namespace kelto::computer_use {

inline constexpr std::size_t kClipboardTextLimit = 65536;

// At most 64 KiB of UTF-8, written as a plain string. Reading a longer string
// fails with "clipboard_text_exceeds_byte_limit".
class ClipboardText {
 public:
  ClipboardText() = default;
  // Takes the text; a longer one is released and refused with
  // "computer_request_invalid".
  [[nodiscard]] static Result<ClipboardText> make(std::string text);

  [[nodiscard]] const std::string& text() const noexcept { return text_; }

  friend bool operator==(const ClipboardText&, const ClipboardText&) = default;

  static Status read_json(json::Value& v, ClipboardText& out);
  void write_json(std::string& out) const;

 private:
  explicit ClipboardText(std::string text) : text_(std::move(text)) {}
  std::string text_{};
};

// Ordered: a read lists its kinds strictly ascending in this order.
enum class ClipboardContentType : std::uint8_t { plain_text, image, file_link, html, rich_text, pdf, other };
enum class ClipboardTextStatus : std::uint8_t { not_requested, unavailable, included, too_large };
enum class ClipboardWriteContentType : std::uint8_t { text, image, file_link };
enum class ClipboardWriteDisposition : std::uint8_t { explicit_write, temporary };

struct ClipboardReadResult {
  std::vector<ClipboardContentType> types{};
  ClipboardTextStatus text_status{};
  std::optional<ClipboardText> text{};

  friend bool operator==(const ClipboardReadResult&, const ClipboardReadResult&) = default;

  // The result against the read that asked for it: kinds ascending and
  // distinct, text only when asked for and included, the status telling
  // truthfully why there is none. Else "computer_request_invalid".
  [[nodiscard]] Status validate_for_request(bool include_text) const;

  static constexpr auto keys = json::keys(
      json::required("types", &ClipboardReadResult::types),
      json::required("text_status", &ClipboardReadResult::text_status),
      json::nullable("text", &ClipboardReadResult::text, json::Emit::omit_when_absent));
};

struct DesktopBounds {
  std::int64_t x_micropoints{};
  std::int64_t y_micropoints{};
  std::uint64_t width_micropoints{};
  std::uint64_t height_micropoints{};

  friend bool operator==(const DesktopBounds&, const DesktopBounds&) = default;

  static constexpr auto keys =
      json::keys(json::required("x_micropoints", &DesktopBounds::x_micropoints),
                 json::required("y_micropoints", &DesktopBounds::y_micropoints),
                 json::required("width_micropoints", &DesktopBounds::width_micropoints),
                 json::required("height_micropoints", &DesktopBounds::height_micropoints));
};

// A rectangle in screenshot pixels. Unsigned: a signed x could be negative
// and still pass a bound on x + width. Sums belong in 64 bits.
struct ScreenshotRegion {
  std::uint32_t x{};
  std::uint32_t y{};
  std::uint32_t width{};
  std::uint32_t height{};

  friend bool operator==(const ScreenshotRegion&, const ScreenshotRegion&) = default;
  static constexpr auto positional = json::Positional::exact_length;

  [[nodiscard]] std::uint64_t right() const noexcept { return std::uint64_t{x} + width; }
  [[nodiscard]] std::uint64_t bottom() const noexcept { return std::uint64_t{y} + height; }

  static constexpr auto keys = json::keys(json::required("x", &ScreenshotRegion::x),
                                          json::required("y", &ScreenshotRegion::y),
                                          json::required("width", &ScreenshotRegion::width),
                                          json::required("height", &ScreenshotRegion::height));
};

struct DesktopCoordinateSpace {
  std::uint32_t captured_width{};
  std::uint32_t captured_height{};
  DesktopBounds desktop_bounds{};

  friend bool operator==(const DesktopCoordinateSpace&, const DesktopCoordinateSpace&) = default;

  static constexpr auto keys =
      json::keys(json::required("captured_width", &DesktopCoordinateSpace::captured_width),
                 json::required("captured_height", &DesktopCoordinateSpace::captured_height),
                 json::required("desktop_bounds", &DesktopCoordinateSpace::desktop_bounds));
};

// A captured frame: its file and its size in pixels. Observations of apps and
// of the desktop share it.
struct ScreenshotArtifact {
  std::string artifact_path{};
  std::uint32_t width{};
  std::uint32_t height{};

  friend bool operator==(const ScreenshotArtifact&, const ScreenshotArtifact&) = default;

  static constexpr auto keys = json::keys(json::required("artifact_path", &ScreenshotArtifact::artifact_path),
                                          json::required("width", &ScreenshotArtifact::width),
                                          json::required("height", &ScreenshotArtifact::height));
};

inline constexpr std::uint32_t kMaxCapturedEdge = 2048;

struct DesktopState {
  DesktopScope desktop_scope = DesktopScope::primary;
  std::uint64_t state_generation{};
  ScreenshotArtifact screenshot{};
  DesktopCoordinateSpace coordinate_space{};

  friend bool operator==(const DesktopState&, const DesktopState&) = default;

  // The frame is 1 to 2048 pixels each way over a desktop of some size
  // ("computer_coordinate_lease_invalid"), the generation is set and the
  // screenshot is the captured frame ("computer_request_invalid").
  [[nodiscard]] Status validate() const;

  static constexpr auto keys =
      json::keys(json::required("desktop_scope", &DesktopState::desktop_scope),
                 json::required("state_generation", &DesktopState::state_generation),
                 json::required("screenshot", &DesktopState::screenshot),
                 json::required("coordinate_space", &DesktopState::coordinate_space));
};

}  // namespace kelto::computer_use

namespace kelto::json {
template <>
inline constexpr auto enum_names<computer_use::ClipboardContentType> = std::array<std::string_view, 7>{
    "plain_text", "image", "file_link", "html", "rich_text", "pdf", "other"};
template <>
inline constexpr auto enum_names<computer_use::ClipboardTextStatus> =
    std::array<std::string_view, 4>{"not_requested", "unavailable", "included", "too_large"};
template <>
inline constexpr auto enum_names<computer_use::ClipboardWriteContentType> =
    std::array<std::string_view, 3>{"text", "image", "file_link"};
template <>
inline constexpr auto enum_names<computer_use::ClipboardWriteDisposition> =
    std::array<std::string_view, 2>{"explicit", "temporary"};
}  // namespace kelto::json
