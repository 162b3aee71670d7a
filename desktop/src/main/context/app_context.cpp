#include "main/context/app_context.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "kelto_platform/url.hpp"
#include "main/context/generated_context.hpp"

namespace kelto::app_context {

namespace {

class EmbeddedAssets final : public shell::AssetSource {
 public:
  [[nodiscard]] std::optional<std::string> get(std::string_view path) const override {
    auto key = shell::asset_key(path);
    auto table = generated::asset_table();
    auto it = std::lower_bound(table.begin(), table.end(), key,
                               [](const auto& record, const std::string& k) { return record.key < k; });
    if (it == table.end() || it->key != key) return std::nullopt;
    auto blob = generated::asset_blob();
    if (it->offset + it->size > blob.size()) return std::nullopt;
    auto bytes = brotli_decompress(blob.substr(it->offset, it->size));
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
  }

  [[nodiscard]] std::vector<shell::CspHash> hashes(std::string_view page_key) const override {
    std::vector<shell::CspHash> out;
    for (const auto& h : generated::page_hashes()) {
      if (h.page == page_key) {
        out.push_back(shell::CspHash{
            h.script ? shell::CspHash::Kind::script : shell::CspHash::Kind::style,
            std::string(h.source)});
      }
    }
    for (auto h : generated::global_script_hashes()) {
      out.push_back(shell::CspHash{shell::CspHash::Kind::script, std::string(h)});
    }
    return out;
  }

  void iterate(const std::function<void(std::string_view, std::string_view)>& visit) const override {
    auto blob = generated::asset_blob();
    for (const auto& record : generated::asset_table()) {
      visit(record.key, blob.substr(record.offset, record.size));
    }
  }
};

std::vector<std::string> texts(generated::Texts list) { return {list.begin(), list.end()}; }

// One setter per member type of shell::WindowConfig; the field list picks
// the member.
void assign(std::string& member, const generated::WindowSetting& s) { member = s.text; }
void assign(double& member, const generated::WindowSetting& s) { member = s.number; }
void assign(std::optional<double>& member, const generated::WindowSetting& s) { member = s.number; }
void assign(bool& member, const generated::WindowSetting& s) { member = s.flag; }
void assign(std::optional<bool>& member, const generated::WindowSetting& s) { member = s.flag; }
void assign(shell::TitleBarStyle& member, const generated::WindowSetting& s) { member = s.style; }

void apply(shell::WindowConfig& window, const generated::WindowSetting& setting) {
  switch (setting.field) {
#define KELTO_WINDOW_FIELD(key, member, kind) \
  case generated::WindowField::member:        \
    assign(window.member, setting);           \
    break;
#include "main/context/window_fields.def"
#undef KELTO_WINDOW_FIELD
  }
}

void fill_config(shell::AppConfig& c) {
  const auto& g = generated::config();
  c.product_name = g.product_name;
  c.main_binary_name = g.main_binary_name;
  c.version = g.version;
  c.identifier = g.identifier;
  c.windows.resize(g.window_count);
  for (const auto& setting : g.window_settings) apply(c.windows.at(setting.window), setting);
  c.security.csp = g.csp;
  c.security.freeze_prototype = g.freeze_prototype;
  c.security.shell_may_modify_csp = g.shell_may_modify_csp;
  c.security.asset_protocol_enabled = g.asset_protocol_enabled;
  c.security.asset_protocol_scope = texts(g.asset_protocol_scope);
  c.build.dev_url = g.dev_url;
  c.build.frontend_dist = g.frontend_dist;
  c.bundle_icons = texts(g.bundle_icons);
  c.macos_minimum_system_version = g.macos_minimum_system_version;
  for (const auto& plugin : g.plugins) c.plugins.emplace(plugin.name, plugin.settings);
}

void fill_manifests(std::map<std::string, shell::Manifest, std::less<>>& out) {
  for (const auto& manifest : generated::manifests()) {
    auto& m = out[std::string(manifest.name)];
    if (manifest.has_default_set) {
      m.default_set = shell::PermissionSet{"default", "", texts(manifest.default_set)};
    }
    for (const auto& record : manifest.permissions) {
      shell::Permission p;
      p.identifier = record.identifier;
      p.commands_allow = texts(record.allow);
      p.commands_deny = texts(record.deny);
      if (record.has_scope_allow) p.scope_allow = texts(record.scope_allow);
      m.permissions.emplace(record.identifier, std::move(p));
    }
  }
}

void fill_acl(shell::ResolvedAcl& acl) {
  acl.has_app_acl = true;
  std::vector<shell::ResolvedEntry> contexts;
  for (const auto& record : generated::acl_contexts()) {
    shell::ResolvedEntry e;
    e.context.local = record.local;
    if (!record.local) e.context.remote_pattern = record.remote_pattern;
    e.windows = texts(record.windows);
    e.webviews = texts(record.webviews);
    contexts.push_back(std::move(e));
  }
  for (const auto& command : generated::acl_allowed()) {
    std::vector<shell::ResolvedEntry> entries;
    entries.reserve(command.contexts.size());
    for (auto index : command.contexts) entries.push_back(contexts.at(index));
    acl.allowed.emplace(command.key, std::move(entries));
  }
}

}  // namespace

std::string_view bundle_identifier() { return generated::bundle_identifier(); }

bool is_development_identifier(std::string_view identifier) {
  auto bundle = bundle_identifier();
  return identifier.size() == bundle.size() + kDevelopmentSuffix.size() &&
         identifier.substr(0, bundle.size()) == bundle &&
         identifier.substr(bundle.size()) == kDevelopmentSuffix;
}

Result<std::string> brotli_decompress(std::string_view compressed) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return fail("asset_decompression_failed");
  // Sized first at the compressed length and grown as needed.
  std::string out(std::max<std::size_t>(compressed.size(), 256), '\0');
  std::size_t available_in = compressed.size();
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(compressed.data());
  std::size_t written = 0;
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    if (written == out.size()) out.resize(out.size() * 2);
    std::size_t available_out = out.size() - written;
    auto* next_out = reinterpret_cast<std::uint8_t*>(out.data() + written);
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out,
                                           &next_out, nullptr);
    written = out.size() - available_out;
  }
  BrotliDecoderDestroyInstance(state);
  if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0) {
    return fail("asset_decompression_failed");
  }
  out.resize(written);
  return out;
}

Result<std::shared_ptr<const shell::AppContext>> build() {
  auto context = std::make_shared<shell::AppContext>();
  fill_config(context->config);
  // The two values the build step does not check itself.
  auto version = shell::parse_semantic_version(context->config.version);
  if (!version) return fail("app_context_version_invalid");
  if (!url::parse(context->config.build.dev_url)) {
    return fail("app_context_dev_url_invalid");
  }
  context->assets = std::make_shared<EmbeddedAssets>();
  context->default_window_icon = shell::WindowIcon{generated::window_icon_rgba(),
                                                   generated::kWindowIconSize,
                                                   generated::kWindowIconSize};
  context->package = shell::PackageInfo{context->config.product_name, *version, "", "",
                                        context->config.main_binary_name};
  fill_manifests(context->manifests);
  fill_acl(context->acl);
  KELTO_TRY_STATUS(shell::validate(context->acl));
  return std::shared_ptr<const shell::AppContext>(std::move(context));
}

}  // namespace kelto::app_context
