#pragma once

// What the build step (kelto-context-gen) generates from the configuration
// source, the capabilities, the permission manifests and the front-end build
// output. Only app_context reads it.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "kelto_platform/shell_context.hpp"

namespace kelto::app_context::generated {

struct AssetRecord {
  std::string_view key;  // "/" and the path in the front-end build folder
  std::size_t offset;    // into the compressed blob
  std::size_t size;      // compressed bytes
};

struct PageHash {
  std::string_view page;
  bool script;  // false: a style block
  std::string_view source;
};

// Sorted by key.
[[nodiscard]] std::span<const AssetRecord> asset_table();
[[nodiscard]] std::span<const std::string_view> global_script_hashes();
[[nodiscard]] std::span<const std::string_view> pages();
[[nodiscard]] std::span<const PageHash> page_hashes();

// The compressed bytes of every asset and the window icon's pixels, linked
// into read-only data.
[[nodiscard]] std::string_view asset_blob();
[[nodiscard]] std::span<const std::uint8_t> window_icon_rgba();
inline constexpr std::uint32_t kWindowIconSize = 1024;

// The configuration, the permission manifests and the resolved command table
// are constant data: app_context turns them into the shell's records once per
// process.
using Texts = std::span<const std::string_view>;

enum class WindowField : std::uint8_t {
#define KELTO_WINDOW_FIELD(key, member, kind) member,
#include "main/context/window_fields.def"
#undef KELTO_WINDOW_FIELD
};

// One key that a window definition sets; the others keep their defaults.
// The member that the field's kind names holds the value.
struct WindowSetting {
  std::uint16_t window;  // which window definition, counted from 0
  WindowField field;
  std::string_view text{};
  double number = 0;
  bool flag = false;
  shell::TitleBarStyle style{};
};

struct PluginSetting {
  std::string_view name;
  std::string_view settings;  // compact JSON, objects with sorted keys
};

struct ConfigRecord {
  std::string_view product_name;
  std::string_view main_binary_name;
  std::string_view version;
  std::string_view identifier;
  std::size_t window_count;
  std::span<const WindowSetting> window_settings;  // in window order
  std::string_view csp;
  bool freeze_prototype;
  bool shell_may_modify_csp;
  bool asset_protocol_enabled;
  Texts asset_protocol_scope;
  std::string_view dev_url;
  std::string_view frontend_dist;
  Texts bundle_icons;
  std::string_view macos_minimum_system_version;
  std::span<const PluginSetting> plugins;  // in the source's order
};

struct PermissionRecord {
  std::string_view identifier;
  Texts allow;
  Texts deny;
  bool has_scope_allow;
  Texts scope_allow;  // JSON texts
};

struct ManifestRecord {
  std::string_view name;
  bool has_default_set;
  Texts default_set;
  std::span<const PermissionRecord> permissions;
};

// Where a capability admits its commands: local pages, or remote pages whose
// address matches the pattern, in the capability's windows and web views.
struct AclContextRecord {
  bool local;
  std::string_view remote_pattern;
  Texts windows;
  Texts webviews;
};

struct AclCommandRecord {
  std::string_view key;
  std::span<const std::uint16_t> contexts;  // indices into acl_contexts()
};

[[nodiscard]] const ConfigRecord& config();
// The packaged application's bundle identifier; a development build's
// identifier is this followed by ".dev".
[[nodiscard]] std::string_view bundle_identifier();
[[nodiscard]] std::span<const ManifestRecord> manifests();
[[nodiscard]] std::span<const AclContextRecord> acl_contexts();
// Sorted by key.
[[nodiscard]] std::span<const AclCommandRecord> acl_allowed();

}  // namespace kelto::app_context::generated
