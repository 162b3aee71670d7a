#pragma once

// Window placement in the running shell: the managed state that remembers
// each kind's placement, and the hooks that restore a window when it is
// ready, observe it as it moves and write the file when it closes or the
// application exits.

#include <filesystem>
#include <memory>
#include <optional>

#include "kelto_core/sync.hpp"
#include "kelto_platform/shell.hpp"
#include "main/window/window_placement.hpp"

namespace kelto {

class WindowPlacementState {
 public:
  // With a root: the placement folder is prepared and the file read.
  [[nodiscard]] static std::shared_ptr<WindowPlacementState> load(
      const std::optional<std::filesystem::path>& root);

  [[nodiscard]] std::optional<window_placement::SavedPlacement> saved(
      window_placement::WindowKind kind);
  // Records the window's current placement.
  void observe(window_placement::WindowKind kind, shell::Shell& app, shell::Window& window);
  // Writes the whole map to the file (nothing without a path).
  void persist();
  [[nodiscard]] const std::optional<std::filesystem::path>& path() const { return path_; }

 private:
  std::optional<std::filesystem::path> path_;
  Guarded<window_placement::Placements> placements_;
};

namespace native_window_placement {

// The work area a window should default to, in logical points.
[[nodiscard]] std::optional<window_placement::Rect> current_area(shell::Shell& app,
                                                                 shell::Window& window,
                                                                 bool is_chat);
void window_ready(shell::Shell& app, shell::Window& window);
void window_event(shell::Shell& app, shell::Window& window, const shell::WindowEvent& event);
void persist_on_exit(shell::Shell& app);

}  // namespace native_window_placement
}  // namespace kelto
