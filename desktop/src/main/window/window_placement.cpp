#include "main/window/window_placement.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cmath>

#include "main/integration/preference_file.hpp"

namespace kelto::window_placement {

namespace {

struct Sizes {
  double width;
  double height;
};

constexpr Sizes default_size(WindowKind kind) {
  return kind == WindowKind::main ? Sizes{1600, 900} : Sizes{1100, 800};
}

constexpr Sizes minimum_size(WindowKind kind) {
  return kind == WindowKind::main ? Sizes{720, 560} : Sizes{720, 520};
}

struct PlacementFile {
  std::uint8_t version = 0;
  std::map<std::string, SavedPlacement> windows;
  static constexpr auto keys = json::keys(json::required("version", &PlacementFile::version),
                                          json::required("windows", &PlacementFile::windows));
};

bool coordinate(double v) { return std::isfinite(v) && std::abs(v) <= kCoordinateLimit; }
bool size(double v) { return std::isfinite(v) && v >= kSmallestSize && v <= kCoordinateLimit; }


}  // namespace

std::optional<WindowKind> kind_for_label(std::string_view label) {
  if (label == "main") return WindowKind::main;
  if (label.size() >= 5 && label.substr(0, 5) == "chat-") return WindowKind::chat;
  return std::nullopt;
}

std::string_view kind_name(WindowKind kind) { return kind == WindowKind::main ? "main" : "chat"; }

bool valid(const SavedPlacement& p) {
  return coordinate(p.x) && coordinate(p.y) && size(p.width) && size(p.height);
}

bool valid(const Rect& r) {
  return coordinate(r.x) && coordinate(r.y) && size(r.width) && size(r.height);
}

std::filesystem::path placement_path(const std::filesystem::path& root) {
  return root / "desktop" / "window-placement.json";
}

void prepare_placement_folder(const std::filesystem::path& root) {
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  (void)::mkdir((root / "desktop").c_str(), 0700);
}

Placements read_saved(const std::filesystem::path& path) {
  auto bytes = preference_file::read_bounded(path);
  if (!bytes) return {};
  auto parsed = json::parse(*bytes);
  if (!parsed || !parsed->is_object()) return {};
  // Every placement must be an object: the array form records allow is not
  // this file's.
  if (const auto* windows = parsed->find("windows"); windows != nullptr && windows->is_object()) {
    for (const auto& member : windows->as_object()) {
      if (!member.value.is_object()) return {};
    }
  }
  auto file = json::read<PlacementFile>(*parsed);
  if (!file || file->version != 1) return {};
  Placements out;
  for (const auto& [name, placement] : file->windows) {
    std::optional<WindowKind> kind;
    if (name == "main") kind = WindowKind::main;
    else if (name == "chat") kind = WindowKind::chat;
    else return {};
    if (valid(placement)) out[*kind] = placement;
  }
  return out;
}

std::string serialize(const Placements& placements) {
  json::Object windows;
  for (const auto& [kind, p] : placements) {
    json::Object placement;
    placement.push_back(json::Member{"x", json::Value(p.x)});
    placement.push_back(json::Member{"y", json::Value(p.y)});
    placement.push_back(json::Member{"width", json::Value(p.width)});
    placement.push_back(json::Member{"height", json::Value(p.height)});
    placement.push_back(json::Member{"maximized", json::Value(p.maximized)});
    windows.push_back(json::Member{std::string(kind_name(kind)), json::Value(std::move(placement))});
  }
  json::Object file;
  file.push_back(json::Member{"version", json::Value(1)});
  file.push_back(json::Member{"windows", json::Value(std::move(windows))});
  return preference_file::pretty(json::Value(std::move(file))) + "\n";
}

Status write_saved(const std::filesystem::path& path, const Placements& placements) {
  auto folder = path.parent_path();
  if (folder.empty() || !path.has_filename()) return fail("window_placement_unavailable");
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return fail("window_placement_data_removed");
  }
  if (!preference_file::write_private(path, serialize(placements))) {
    return fail("window_placement_unavailable");
  }
  return ok();
}

RestoredPlacement first_launch(WindowKind kind, const Rect& area) {
  auto def = default_size(kind);
  auto min = minimum_size(kind);
  RestoredPlacement r;
  r.width = std::floor(std::min(def.width, area.width));
  r.height = std::floor(std::min(def.height, area.height));
  r.x = std::floor(area.x + (area.width - r.width) / 2);
  r.y = std::floor(area.y + (area.height - r.height) / 2);
  r.min_width = std::floor(std::min(min.width, area.width));
  r.min_height = std::floor(std::min(min.height, area.height));
  r.maximized = false;
  return r;
}

RestoredPlacement restore(WindowKind kind, const std::optional<SavedPlacement>& saved,
                          const std::vector<Rect>& screens, const Rect& fallback) {
  if (!saved || !valid(*saved)) return first_launch(kind, fallback);
  const Rect* chosen = nullptr;
  double best = 0;
  for (const auto& screen : screens) {
    if (!valid(screen)) continue;
    double w = std::min(saved->x + saved->width, screen.x + screen.width) - std::max(saved->x, screen.x);
    double h = std::min(saved->y + saved->height, screen.y + screen.height) -
               std::max(saved->y, screen.y);
    double area = (w <= 0 || h <= 0) ? 0 : w * h;
    if (area > best) {
      best = area;
      chosen = &screen;
    }
  }
  if (chosen == nullptr) return first_launch(kind, fallback);
  const Rect& s = *chosen;
  auto min = minimum_size(kind);
  RestoredPlacement r;
  r.min_width = std::floor(std::min(min.width, s.width));
  r.min_height = std::floor(std::min(min.height, s.height));
  r.width = std::floor(std::min(std::max(saved->width, r.min_width), s.width));
  r.height = std::floor(std::min(std::max(saved->height, r.min_height), s.height));
  r.x = std::floor(std::min(std::max(saved->x, s.x), s.x + s.width - r.width));
  r.y = std::floor(std::min(std::max(saved->y, s.y), s.y + s.height - r.height));
  r.maximized = saved->maximized;
  return r;
}

}  // namespace kelto::window_placement
