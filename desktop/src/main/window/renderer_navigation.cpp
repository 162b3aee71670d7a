#include "main/window/renderer_navigation.hpp"

#include "kelto_platform/shell_assets.hpp"
#include "kelto_platform/url.hpp"

namespace kelto::renderer_navigation {

bool allowed(std::string_view target, std::optional<std::string_view> base) {
  auto parsed = url::parse(target);
  if (!parsed || parsed->has_credentials()) return false;
  bool asset_scheme = parsed->scheme == shell::kAssetScheme && parsed->host == shell::kAssetHost;
  bool page_path = parsed->path == "/" || parsed->path == "/index.html";
  bool bare_asset_origin = !base && asset_scheme && !parsed->port && parsed->path.empty() &&
                           parsed->has_authority;
  if (!page_path && !bare_asset_origin) return false;
  if (base) {
    auto base_url = url::parse(*base);
    if (!base_url) return false;
    return url::same_origin(url::origin_of(*parsed), url::origin_of(*base_url));
  }
  if (asset_scheme) return true;
  return (parsed->scheme == "http" || parsed->scheme == "https") &&
         parsed->host == shell::kAssetAliasHost && !parsed->port;
}

bool confined(std::string_view label) {
  return label == "main" || (label.size() > 4 && label.starts_with("chat-"));
}

bool navigation_allowed(std::string_view label, std::string_view url) {
  return !confined(label) || allowed(url);
}

}  // namespace kelto::renderer_navigation
