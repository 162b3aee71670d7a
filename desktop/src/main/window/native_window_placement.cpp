#include "main/window/native_window_placement.hpp"

namespace kelto {

using window_placement::Rect;
using window_placement::SavedPlacement;
using window_placement::WindowKind;

namespace {

constexpr std::string_view kPoisoned = "window_placement_unavailable";

Rect logical_area(const shell::Monitor& monitor) {
  double scale = monitor.scale_factor > 0 ? monitor.scale_factor : 1.0;
  return Rect{monitor.work_area_position.x / scale, monitor.work_area_position.y / scale,
              monitor.work_area_size.width / scale, monitor.work_area_size.height / scale};
}

}  // namespace

std::shared_ptr<WindowPlacementState> WindowPlacementState::load(
    const std::optional<std::filesystem::path>& root) {
  auto state = std::make_shared<WindowPlacementState>();
  if (root) {
    window_placement::prepare_placement_folder(*root);
    state->path_ = window_placement::placement_path(*root);
    auto lock = state->placements_.lock(kPoisoned);
    if (lock) **lock = window_placement::read_saved(*state->path_);
  }
  return state;
}

std::optional<SavedPlacement> WindowPlacementState::saved(WindowKind kind) {
  auto lock = placements_.lock(kPoisoned);
  if (!lock) return std::nullopt;
  auto it = (*lock)->find(kind);
  if (it == (*lock)->end()) return std::nullopt;
  return it->second;
}

void WindowPlacementState::observe(WindowKind kind, shell::Shell& app, shell::Window& window) {
  auto minimized = window.is_minimized();
  if (!minimized || *minimized) return;
  auto fullscreen = window.is_fullscreen();
  if (!fullscreen || *fullscreen) return;
  auto maximized = window.is_maximized();
  if (maximized && *maximized) {
    // The window queries run before the lock is taken.
    auto area = native_window_placement::current_area(app, window, kind == WindowKind::chat);
    auto lock = placements_.lock(kPoisoned);
    if (!lock) return;
    auto it = (*lock)->find(kind);
    if (it != (*lock)->end()) {
      it->second.maximized = true;
    } else if (area) {
      auto r = window_placement::first_launch(kind, *area);
      (**lock)[kind] = SavedPlacement{r.x, r.y, r.width, r.height, true};
    }
    return;
  }
  auto scale = window.scale_factor();
  auto inner = window.inner_size();
  auto outer = window.outer_position();
  auto lock = placements_.lock(kPoisoned);
  if (!lock) return;
  if (!scale || !inner || !outer || *scale <= 0) {
    auto it = (*lock)->find(kind);
    if (it != (*lock)->end()) it->second.maximized = false;
    return;
  }
  (**lock)[kind] = SavedPlacement{outer->x / *scale, outer->y / *scale, inner->width / *scale,
                                  inner->height / *scale, false};
}

void WindowPlacementState::persist() {
  if (!path_) return;
  auto lock = placements_.lock(kPoisoned);
  if (!lock) return;
  (void)window_placement::write_saved(*path_, **lock);
}

namespace native_window_placement {

std::optional<Rect> current_area(shell::Shell& app, shell::Window& window, bool is_chat) {
  if (is_chat) {
    if (auto main = app.window("main")) {
      auto monitor = main->current_monitor();
      if (monitor && *monitor) return logical_area(**monitor);
    }
  }
  auto primary = app.primary_monitor();
  if (primary && *primary) return logical_area(**primary);
  auto own = window.current_monitor();
  if (own && *own) return logical_area(**own);
  return std::nullopt;
}

void window_ready(shell::Shell& app, shell::Window& window) {
  auto kind = window_placement::kind_for_label(window.label());
  if (!kind) return;
  auto state = app.states().get<WindowPlacementState>();
  if (!state) return;
  std::vector<Rect> screens;
  if (auto monitors = app.available_monitors()) {
    for (const auto& monitor : *monitors) screens.push_back(logical_area(monitor));
  }
  auto fallback = current_area(app, window, *kind == WindowKind::chat);
  if (!fallback) {
    if (screens.empty()) return;
    fallback = screens.front();
  }
  auto r = window_placement::restore(*kind, state->saved(*kind), screens, *fallback);
  (void)window.set_min_inner_size(shell::LogicalSize{r.min_width, r.min_height});
  (void)window.set_inner_size(shell::LogicalSize{r.width, r.height});
  (void)window.set_outer_position(shell::LogicalPosition{r.x, r.y});
  if (r.maximized) (void)window.maximize();
}

void window_event(shell::Shell& app, shell::Window& window, const shell::WindowEvent& event) {
  auto kind = window_placement::kind_for_label(window.label());
  if (!kind) return;
  auto state = app.states().get<WindowPlacementState>();
  if (!state) return;
  switch (event.kind) {
    case shell::WindowEventKind::resized:
    case shell::WindowEventKind::moved:
      state->observe(*kind, app, window);
      break;
    case shell::WindowEventKind::close_requested:
      state->observe(*kind, app, window);
      state->persist();
      break;
    case shell::WindowEventKind::destroyed:
      state->persist();
      break;
    default:
      break;
  }
}

void persist_on_exit(shell::Shell& app) {
  auto state = app.states().get<WindowPlacementState>();
  if (!state) return;
  for (const auto& webview : app.webviews()) {
    auto kind = window_placement::kind_for_label(webview->label());
    if (!kind) continue;
    if (auto window = webview->window()) state->observe(*kind, app, *window);
  }
  state->persist();
}

}  // namespace native_window_placement
}  // namespace kelto
