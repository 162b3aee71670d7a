#pragma once

// Where the main and chat windows were: the placement file, the data root of
// the desktop's preference files, and the pure geometry that fits a saved
// placement to the screens attached now.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelto_core/env.hpp"
#include "kelto_core/record.hpp"
#include "kelto_core/result.hpp"

namespace kelto::window_placement {

enum class WindowKind : std::uint8_t { main, chat };

// "main" exactly; "chat-" and every label that begins with it. Others are
// not tracked.
[[nodiscard]] std::optional<WindowKind> kind_for_label(std::string_view label);
[[nodiscard]] std::string_view kind_name(WindowKind kind);

inline constexpr double kCoordinateLimit = 100000;
inline constexpr double kSmallestSize = 1;

struct SavedPlacement {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool maximized = false;
  static constexpr auto keys = json::keys(json::required("x", &SavedPlacement::x),
                                          json::required("y", &SavedPlacement::y),
                                          json::required("width", &SavedPlacement::width),
                                          json::required("height", &SavedPlacement::height),
                                          json::required("maximized", &SavedPlacement::maximized));
  friend bool operator==(const SavedPlacement&, const SavedPlacement&) = default;
};

struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

struct RestoredPlacement {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  double min_width = 0;
  double min_height = 0;
  bool maximized = false;
  friend bool operator==(const RestoredPlacement&, const RestoredPlacement&) = default;
};

using Placements = std::map<WindowKind, SavedPlacement>;

// Finite coordinates within the limit, sizes from 1 to the limit.
[[nodiscard]] bool valid(const SavedPlacement& placement);
[[nodiscard]] bool valid(const Rect& rect);


[[nodiscard]] std::filesystem::path placement_path(const std::filesystem::path& root);
// Creates root/"desktop" (mode 0700, not recursively) when the root exists.
void prepare_placement_folder(const std::filesystem::path& root);

// The valid placements of the file; empty on any failure.
[[nodiscard]] Placements read_saved(const std::filesystem::path& path);
// Fails with "window_placement_unavailable" or "window_placement_data_removed"
// (the folder is gone and is not made again).
[[nodiscard]] Status write_saved(const std::filesystem::path& path, const Placements& placements);
[[nodiscard]] std::string serialize(const Placements& placements);

[[nodiscard]] RestoredPlacement first_launch(WindowKind kind, const Rect& area);
[[nodiscard]] RestoredPlacement restore(WindowKind kind, const std::optional<SavedPlacement>& saved,
                                        const std::vector<Rect>& screens, const Rect& fallback);

}  // namespace kelto::window_placement
