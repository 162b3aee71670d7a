#include "main/startup/desktop_release.hpp"

#include <array>

#include "kelto_core/env.hpp"
#include "kelto_core/json.hpp"

namespace kelto::desktop_release {

namespace {

std::optional<std::string> setting(const json::Value& object, std::string_view key) {
  const auto* value = object.find(key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  auto trimmed = trim_unicode_whitespace(value->as_string());
  if (!trimmed || trimmed->empty()) return std::nullopt;
  // A placeholder the build did not fill.
  if (trimmed->size() >= 2 && trimmed->front() == '%' && trimmed->back() == '%') return std::nullopt;
  return trimmed;
}

std::optional<json::Value> plugin(const shell::AppContext& context, std::string_view name) {
  auto it = context.config.plugins.find(name);
  if (it == context.config.plugins.end()) return std::nullopt;
  auto parsed = json::parse(it->second);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

template <std::size_t N>
bool one_of(std::string_view value, const std::array<std::string_view, N>& options) {
  for (auto o : options) {
    if (o == value) return true;
  }
  return false;
}

}  // namespace

Result<std::optional<ReleaseMetadata>> resolved_desktop_release_metadata(
    const shell::AppContext& context) {
  auto it = context.config.plugins.find("kelto-release");
  if (it == context.config.plugins.end()) return std::optional<ReleaseMetadata>{};
  auto entry = json::parse(it->second);
  if (!entry || !entry->is_object()) return fail("desktop_release_metadata_invalid");
  ReleaseMetadata metadata;
  auto channel = setting(*entry, "channel");
  auto distribution = setting(*entry, "distribution");
  static constexpr std::array<std::string_view, 3> kChannels = {"stable", "beta", "internal"};
  static constexpr std::array<std::string_view, 2> kDistributions = {"direct", "store"};
  static constexpr std::array<std::string_view, 4> kTargets = {"macos-aarch64", "linux-x86_64",
                                                               "linux-aarch64", "windows-x86_64"};
  if (!channel || !one_of(*channel, kChannels) || !distribution ||
      !one_of(*distribution, kDistributions)) {
    return fail("desktop_release_metadata_invalid");
  }
  metadata.channel = *channel;
  metadata.distribution = *distribution;
  metadata.update_target = setting(*entry, "updaterTarget");
  if (metadata.update_target &&
      (metadata.distribution != "direct" || !one_of(*metadata.update_target, kTargets))) {
    return fail("desktop_release_metadata_invalid");
  }
  metadata.store_name = setting(*entry, "storeName");
  metadata.store_url = setting(*entry, "storeUrl");
  return std::optional<ReleaseMetadata>(std::move(metadata));
}

std::optional<DirectUpdaterConfig> resolved_direct_updater_config(const shell::AppContext& context) {
  auto entry = plugin(context, "updater");
  if (!entry || !entry->is_object()) return std::nullopt;
  const auto* endpoints = entry->find("endpoints");
  auto key = setting(*entry, "pubkey");
  if (endpoints == nullptr || !endpoints->is_array() || endpoints->as_array().empty() || !key) {
    return std::nullopt;
  }
  const auto& first = endpoints->as_array().front();
  if (!first.is_string() || first.as_string().empty()) return std::nullopt;
  DirectUpdaterConfig config{first.as_string(), *key, std::nullopt};
  if (auto metadata = resolved_desktop_release_metadata(context); metadata && *metadata) {
    config.update_target = (*metadata)->update_target;
  }
  return config;
}

std::optional<DirectUpdaterConfig> kept_direct_updater_config(
    std::optional<DirectUpdaterConfig> config, const std::optional<ReleaseMetadata>& metadata) {
  if (!config || !metadata || metadata->distribution != "direct" || !metadata->update_target) {
    return std::nullopt;
  }
  return config;
}

std::optional<std::string> installed_manifest_digest() {
#ifdef KELTO_INSTALL_MANIFEST_SHA256
  std::string_view digest = KELTO_INSTALL_MANIFEST_SHA256;
  if (digest.size() == 64 &&
      digest.find_first_not_of("0123456789abcdef") == std::string_view::npos) {
    return std::string(digest);
  }
#endif
  return std::nullopt;
}

}  // namespace kelto::desktop_release
