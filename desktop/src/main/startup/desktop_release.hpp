#pragma once

// The release settings the desktop reads from its generated context at
// start-up: the release metadata, the direct updater configuration and the
// installed manifest digest. The JavaScript literal form the renderer
// bootstrap renders them in lives with the launch files, which write it too.
// The updater itself is another subsystem; these are the parts start-up
// needs.

#include <optional>
#include <string>
#include <string_view>

#include "kelto_core/result.hpp"
#include "kelto_platform/shell_context.hpp"
#include "launch/desktop_release.hpp"

namespace kelto::desktop_release {

struct ReleaseMetadata {
  std::string distribution;  // "direct" or "store"
  std::string channel;       // "stable", "beta" or "internal"
  std::optional<std::string> update_target;
  std::optional<std::string> store_name;
  std::optional<std::string> store_url;
};

struct DirectUpdaterConfig {
  std::string endpoint;
  std::string public_key;
  std::optional<std::string> update_target;
};

// The "kelto-release" plug-in entry: none when the context has none, an
// error ("desktop_release_metadata_invalid") when it is unusable. Empty
// values and values still written as "%...%" count as missing.
[[nodiscard]] Result<std::optional<ReleaseMetadata>> resolved_desktop_release_metadata(
    const shell::AppContext& context);

// The "updater" plug-in entry with the metadata's update target.
[[nodiscard]] std::optional<DirectUpdaterConfig> resolved_direct_updater_config(
    const shell::AppContext& context);

// Kept only when the metadata is present, its distribution is exactly
// "direct" and it has an update target.
[[nodiscard]] std::optional<DirectUpdaterConfig> kept_direct_updater_config(
    std::optional<DirectUpdaterConfig> config, const std::optional<ReleaseMetadata>& metadata);

// The install manifest digest embedded when the application was built.
[[nodiscard]] std::optional<std::string> installed_manifest_digest();

}  // namespace kelto::desktop_release
