#pragma once

// Where this application keeps its files on a Linux desktop: the XDG base
// directories. Every default folder of the desktop comes from here, so a
// person who moves their data, configuration, caches or state with the XDG
// variables finds all of it moved. Explicit KELTO_* folder settings are
// checked by the callers before they ask here, and win.
//
// A variable that is unset, empty or not an absolute path is ignored, as the
// XDG rules require, and the documented default below HOME stands in.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "kelto_core/env.hpp"
#include "kelto_core/result.hpp"

namespace kelto::platform::xdg {

// The application's folder name inside each base directory.
inline constexpr std::string_view kAppFolder = "kelto";

enum class Base {
  data,    // XDG_DATA_HOME, default HOME/.local/share
  config,  // XDG_CONFIG_HOME, default HOME/.config
  cache,   // XDG_CACHE_HOME, default HOME/.cache
  state,   // XDG_STATE_HOME, default HOME/.local/state
};

// The base directory itself; none without a usable variable or HOME.
[[nodiscard]] std::optional<std::filesystem::path> base_dir(const Environment& env, Base base);

// The application's folder in a base directory: base / `folder`.
[[nodiscard]] std::optional<std::filesystem::path> app_dir(const Environment& env, Base base,
                                                           std::string_view folder = kAppFolder);

// The folder for per-login sockets: XDG_RUNTIME_DIR / `folder` when that
// variable is absolute and names a real folder of this user that nobody else
// may enter; otherwise /tmp / (`folder` + "-" + uid), whose owner checks are
// made by whoever creates it.
[[nodiscard]] std::filesystem::path runtime_dir(const Environment& env, std::string_view folder = kAppFolder);

// What move_once did with the old entry.
enum class Moved : std::uint8_t {
  nothing,  // no old entry
  moved,    // the old entry is now at the new place, and gone from the old one
  kept,     // the new place has its own entry; both are left as they are
  refused,  // the old entry, or a folder on its way, is a link or not a file or folder
};

// Brings a file or folder that an earlier version kept at `old_root` /
// `relative` to `new_root` / `relative`, once, so nothing is lost when a
// default folder changes. A file moves only when the new place has none:
// a newer file there is never replaced. A folder moves whole when the new
// place has none, else entry by entry under the same rule, and is removed
// when it is left empty. Within `old_root` nothing is reached through a link
// (a link found there is refused and left), so a link cannot pull a file in
// from elsewhere; `old_root` itself and the new side may be links the person
// made. Folders made on the new side are owner-only. A move within one file
// system is a rename; across file systems a file is copied, flushed and
// linked into place before the old one is removed. An empty `relative`
// merges the two roots. Fails with "xdg_move_failed" when the file system
// refuses a step; what was moved by then stays moved.
[[nodiscard]] Result<Moved> move_once(const std::filesystem::path& old_root, const std::filesystem::path& new_root,
                                      const std::filesystem::path& relative);

}  // namespace kelto::platform::xdg
