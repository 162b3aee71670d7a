#pragma once

// The application context the web-view shell is started with: the compiled-in
// configuration, the embedded assets with their hashes, the default window
// icon, the package information and the command permission table. It is made
// once per process and never changes afterwards.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kelto_platform/shell_acl.hpp"
#include "kelto_platform/shell_assets.hpp"

namespace kelto::shell {

enum class TitleBarStyle : std::uint8_t { visible = 0, transparent = 1, overlay = 2 };

// One window definition; the keys name the same fields a page uses when it
// describes a window to the shell.
struct WindowConfig {
  std::string label;
  bool create = true;
  std::string url;  // a page of the embedded assets ("index.html") or an outside address
  std::string title;
  double width = 800;
  double height = 600;
  std::optional<double> x, y;
  std::optional<double> min_width, min_height, max_width, max_height;
  bool center = false;
  std::optional<bool> prevent_overflow;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool fullscreen = false;
  bool maximized = false;
  bool focus = true;
  bool focusable = true;
  bool visible = true;
  bool decorations = true;
  bool transparent = false;
  bool shadow = true;
  TitleBarStyle title_bar_style = TitleBarStyle::visible;
  bool hidden_title = false;
  bool always_on_bottom = false;
  bool always_on_top = false;
  bool visible_on_all_workspaces = false;
  bool content_protected = false;
  bool skip_taskbar = false;
  bool accept_first_mouse = false;
  bool drag_drop_enabled = true;
  bool zoom_hotkeys_enabled = false;
  bool javascript_disabled = false;
  bool allow_link_preview = true;
  bool general_autofill_enabled = true;
  bool incognito = false;
  bool use_https_scheme = false;
  bool browser_extensions_enabled = false;
};

struct SecurityConfig {
  std::string csp;                   // the policy text, directives separated by "; "
  std::optional<std::string> dev_csp;  // none: development builds use the same policy
  bool freeze_prototype = false;
  bool shell_may_modify_csp = true;  // the shell adds hashes and nonces to every directive
  bool asset_protocol_enabled = false;
  std::vector<std::string> asset_protocol_scope;
  bool isolation = false;
};

struct BuildConfig {
  std::string dev_url;
  std::string frontend_dist;
};

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;
  std::string build;
  friend bool operator==(const SemanticVersion&, const SemanticVersion&) = default;
};

struct PackageInfo {
  std::string name;
  SemanticVersion version;
  std::string authors;
  std::string description;
  std::string crate_name;
};

struct AppConfig {
  std::string product_name;
  std::string main_binary_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  SecurityConfig security;
  BuildConfig build;
  std::vector<std::string> bundle_icons;
  std::string macos_minimum_system_version;
  // Plug-in settings: name to compact JSON text (objects with sorted keys).
  std::map<std::string, std::string, std::less<>> plugins;

  [[nodiscard]] const WindowConfig* window(std::string_view label) const;
};

struct WindowIcon {
  std::span<const std::uint8_t> rgba;  // referenced, never copied
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct AppContext {
  AppConfig config;
  std::shared_ptr<const AssetSource> assets;
  WindowIcon default_window_icon;
  PackageInfo package;
  std::map<std::string, Manifest, std::less<>> manifests;
  ResolvedAcl acl;
};

// Reads "1.0.5" style versions; fails with "semantic_version_invalid".
[[nodiscard]] Result<SemanticVersion> parse_semantic_version(std::string_view text);

}  // namespace kelto::shell
