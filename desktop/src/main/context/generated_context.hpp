#pragma once

// What the build step (kelto-context-gen) generates from the configuration
// source, the capabilities, the permission manifests and the front-end build
// output. Only app_context reads it.

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "kelto_platform/shell_acl.hpp"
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

void fill_config(shell::AppConfig& config);
// The packaged application's bundle identifier; a development build's
// identifier is this followed by ".dev".
[[nodiscard]] std::string_view bundle_identifier();
void fill_manifests(std::map<std::string, shell::Manifest, std::less<>>& manifests);
void fill_acl(shell::ResolvedAcl& acl);

}  // namespace kelto::app_context::generated
