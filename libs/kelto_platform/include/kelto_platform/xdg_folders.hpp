#pragma once

// Where this application keeps its files on a Linux desktop: the XDG base
// directories. Every default folder of the desktop comes from here, so a
// person who moves their data, configuration, caches or state with the XDG
// variables finds all of it moved. Explicit KELTO_* folder settings are
// checked by the callers before they ask here, and win.
//
// A variable that is unset, empty or not an absolute path is ignored, as the
// XDG rules require, and the documented default below HOME stands in.

#include <filesystem>
#include <optional>
#include <string_view>

#include "kelto_core/env.hpp"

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

}  // namespace kelto::platform::xdg
