// kelto-context-gen: the build step that makes the application context of
// kelto-desktop. It reads the configuration source, the capabilities, the
// application's permission manifest and the shell's built-in manifests,
// resolves the command permission table, compresses the front-end build
// output, hashes its scripts for the content security policy, draws the
// default window icon, and writes
//
//   <out>/generated_context.cpp   the context's tables, as constant data
//   <out>/assets.bin              the compressed asset bytes, back to back
//   <out>/icon.rgba               the window icon's raw pixels
//   <out>/icons/hicolor/...       the same icon for the launcher, per size,
//                                 laid out as the icon theme installs it
//   <out>/embedded_blob_digest.h  the digest of both, for compiler caches
//
// It refuses to write anything when the permission manifest and the
// dispatcher's command list disagree, so a command can never be known to one
// and missing from the other.

#include <brotli/encode.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <png.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// ------------------------------------------------------------------ the command list

struct CommandInfo {
  const char* name;
  bool chat;
};

#define chat true
#define main false
#define KELTO_COMMAND(name, window, ...) {#name, window},
constexpr CommandInfo kCommands[] = {
#include "main/commands/commands.def"
};
#undef KELTO_COMMAND
#undef chat
#undef main

[[noreturn]] void die(const std::string& message) {
  throw std::runtime_error(message);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) die("cannot read " + path.string());
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const fs::path& path, const std::string& bytes) {
  auto temporary = path;
  temporary += ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out) die("cannot write " + temporary.string());
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) die("cannot write " + temporary.string());
  }
  // Unchanged output keeps its time stamp, so nothing rebuilds needlessly.
  std::error_code ec;
  if (fs::exists(path, ec)) {
    if (read_file(path) == bytes) {
      fs::remove(temporary);
      return;
    }
  }
  fs::rename(temporary, path);
}

Json read_json(const fs::path& path) {
  try {
    return Json::parse(read_file(path));
  } catch (const nlohmann::json::exception& e) {
    die(path.string() + ": " + e.what());
  }
}

// A C++ string literal: octal escapes for everything outside printable ASCII.
std::string lit(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '\\' || c == '"') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c == '?') {
      out.append("\\?");  // no trigraphs
    } else if (c >= 0x20 && c < 0x7f) {
      out.push_back(static_cast<char>(c));
    } else {
      out.append(fmt::format("\\{:03o}", c));
    }
  }
  out.push_back('"');
  return out;
}

std::string sha256_base64(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr) != 1) {
    die("sha256 failed");
  }
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest,
                          static_cast<int>(size));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string brotli(std::string_view bytes) {
  std::size_t size = BrotliEncoderMaxCompressedSize(bytes.size());
  if (size == 0) size = bytes.size() + 1024;
  std::string out(size, '\0');
  if (BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                            bytes.size(), reinterpret_cast<const std::uint8_t*>(bytes.data()),
                            &size, reinterpret_cast<std::uint8_t*>(out.data())) != BROTLI_TRUE) {
    die("brotli compression failed");
  }
  out.resize(size);
  return out;
}

// ------------------------------------------------------------------ constant tables

// The generated file holds data only: constexpr arrays that the compiler lays
// out as read-only data, instead of long functions that build the records at
// run time (slow to compile, and slower the more commands there are).
// std::array, so that an empty table is well-formed too.
std::string emit_array(std::string_view type, std::string_view name,
                       const std::vector<std::string>& rows) {
  std::string out = fmt::format("constexpr std::array<{}, {}> {}{{", type, rows.size(), name);
  if (rows.empty()) return out + "};\n\n";
  out += "{\n";
  for (const auto& row : rows) out += "    " + row + ",\n";
  return out + "}};\n\n";
}

// A span over `count` rows of a table, from row `first`.
std::string span_of(std::string_view table, std::size_t first, std::size_t count) {
  if (count == 0) return "{}";
  return fmt::format("{{{}.data() + {}, {}}}", table, first, count);
}

// Every list of text in the tables, back to back in one array; a list is a
// span over a run of it.
class TextLists {
 public:
  std::string span(const std::vector<std::string>& items) {
    std::size_t first = items_.size();
    for (const auto& item : items) items_.push_back(lit(item));
    return span_of("kTexts", first, items.size());
  }
  [[nodiscard]] std::string emit() const { return emit_array("std::string_view", "kTexts", items_); }

 private:
  std::vector<std::string> items_;
};

// ------------------------------------------------------------------ configuration

enum class Kind { text, number, optional_number, boolean, optional_boolean, title_bar };

struct Field {
  const char* key;
  const char* member;
  Kind kind;
};

constexpr Field kWindowFields[] = {
#define KELTO_WINDOW_FIELD(key, member, kind) {key, #member, Kind::kind},
#include "main/context/window_fields.def"
#undef KELTO_WINDOW_FIELD
};

// A floating literal of the number's shortest exact form.
std::string number(const Json& v, const std::string& where) {
  if (!v.is_number()) die(where + ": a number is required");
  std::string text = fmt::format("{}", v.get<double>());
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

void emit_window(const Json& window, std::size_t index, std::vector<std::string>& settings) {
  if (!window.is_object()) die("window: an object is required");
  for (const auto& [key, value] : window.items()) {
    const Field* field = nullptr;
    for (const auto& f : kWindowFields) {
      if (key == f.key) field = &f;
    }
    if (field == nullptr) die("window: unknown key " + key);
    std::string where = "window." + key;
    std::string head = fmt::format(".window = {}, .field = WindowField::{}", index, field->member);
    switch (field->kind) {
      case Kind::text:
        if (!value.is_string()) die(where + ": a string is required");
        settings.push_back(fmt::format("{{{}, .text = {}}}", head, lit(value.get<std::string>())));
        break;
      case Kind::number:
      case Kind::optional_number:
        settings.push_back(fmt::format("{{{}, .number = {}}}", head, number(value, where)));
        break;
      case Kind::boolean:
      case Kind::optional_boolean:
        if (!value.is_boolean()) die(where + ": a boolean is required");
        settings.push_back(
            fmt::format("{{{}, .flag = {}}}", head, value.get<bool>() ? "true" : "false"));
        break;
      case Kind::title_bar: {
        std::string style = value.get<std::string>();
        if (style != "visible" && style != "transparent" && style != "overlay") {
          die(where + ": visible, transparent or overlay");
        }
        settings.push_back(fmt::format("{{{}, .style = shell::TitleBarStyle::{}}}", head, style));
        break;
      }
    }
  }
}

// Objects with their keys sorted, compact: the form the plug-in settings are
// handed to the shell in.
std::string sorted_compact(const Json& value) {
  nlohmann::json sorted = nlohmann::json::parse(value.dump());
  return sorted.dump();
}

std::string flag(bool value) { return value ? "true" : "false"; }

std::string emit_config(const Json& config, bool development, TextLists& texts) {
  const auto& identity = config.at("identity");
  std::string identifier = identity.at("identifier").get<std::string>();
  if (development) identifier += identity.at("developmentSuffix").get<std::string>();
  std::string record = "constexpr ConfigRecord kConfig{\n";
  record += fmt::format("    .product_name = {},\n", lit(identity.at("productName").get<std::string>()));
  record += fmt::format("    .main_binary_name = {},\n", lit(identity.at("executable").get<std::string>()));
  record += fmt::format("    .version = {},\n", lit(identity.at("version").get<std::string>()));
  record += fmt::format("    .identifier = {},\n", lit(identifier));
  std::vector<std::string> settings;
  std::size_t windows = 0;
  for (const auto& window : config.at("windows")) emit_window(window, windows++, settings);
  if (windows > 0xffff) die("windows: too many");
  record += fmt::format("    .window_count = {},\n", windows);
  record += "    .window_settings = kWindowSettings,\n";

  const auto& security = config.at("security");
  std::string csp;
  for (const auto& directive : security.at("csp")) {
    if (!directive.is_array() || directive.empty()) die("security.csp: [name, sources...]");
    if (!csp.empty()) csp += "; ";
    bool first = true;
    for (const auto& token : directive) {
      if (!first) csp += " ";
      first = false;
      csp += token.get<std::string>();
    }
  }
  record += fmt::format("    .csp = {},\n", lit(csp));
  record += fmt::format("    .freeze_prototype = {},\n", flag(security.at("freezePrototype").get<bool>()));
  record += fmt::format("    .shell_may_modify_csp = {},\n",
                        flag(security.at("shellMayModifyCsp").get<bool>()));
  record += fmt::format("    .asset_protocol_enabled = {},\n",
                        flag(security.at("assetProtocol").at("enabled").get<bool>()));
  std::vector<std::string> scope;
  for (const auto& s : security.at("assetProtocol").at("scope")) scope.push_back(s.get<std::string>());
  record += fmt::format("    .asset_protocol_scope = {},\n", texts.span(scope));
  const auto& build = config.at("build");
  record += fmt::format("    .dev_url = {},\n", lit(build.at("devUrl").get<std::string>()));
  record += fmt::format("    .frontend_dist = {},\n", lit(build.at("frontendDist").get<std::string>()));
  const auto& packaging = config.at("packaging");
  std::vector<std::string> icons;
  for (const auto& icon : packaging.at("icons")) icons.push_back(icon.get<std::string>());
  record += fmt::format("    .bundle_icons = {},\n", texts.span(icons));
  record += fmt::format("    .macos_minimum_system_version = {},\n",
                        lit(packaging.at("macosMinimumSystemVersion").get<std::string>()));
  std::vector<std::string> plugins;
  for (const auto& [name, value] : config.at("plugins").items()) {
    plugins.push_back(fmt::format("{{{}, {}}}", lit(name), lit(sorted_compact(value))));
  }
  record += "    .plugins = kPlugins,\n};\n\n";

  std::string out = emit_array("WindowSetting", "kWindowSettings", settings);
  out += emit_array("PluginSetting", "kPlugins", plugins);
  out += record;
  out += fmt::format("constexpr std::string_view kBundleIdentifier = {};\n\n",
                     lit(identity.at("identifier").get<std::string>()));
  return out;
}

// ------------------------------------------------------------------ permissions

struct Permission {
  std::string identifier;
  std::vector<std::string> allow;
  std::vector<std::string> deny;
  std::optional<std::vector<std::string>> scope_allow;
};

struct Manifest {
  std::optional<std::vector<std::string>> default_set;
  std::map<std::string, Permission> permissions;
};

std::string hyphenated(std::string name) {
  std::replace(name.begin(), name.end(), '_', '-');
  return name;
}

std::map<std::string, Manifest> load_manifests(const Json& builtin, const Json& app) {
  std::map<std::string, Manifest> manifests;
  for (const auto& [name, spec] : builtin.at("manifests").items()) {
    Manifest m;
    for (const auto& command : spec.value("commands", Json::array())) {
      auto c = command.get<std::string>();
      m.permissions["allow-" + hyphenated(c)] = Permission{"allow-" + hyphenated(c), {c}, {}, {}};
      m.permissions["deny-" + hyphenated(c)] = Permission{"deny-" + hyphenated(c), {}, {c}, {}};
    }
    for (const auto& p : spec.value("permissions", Json::array())) {
      Permission permission;
      permission.identifier = p.at("identifier").get<std::string>();
      for (const auto& c : p.value("allow", Json::array())) permission.allow.push_back(c.get<std::string>());
      for (const auto& c : p.value("deny", Json::array())) permission.deny.push_back(c.get<std::string>());
      if (p.contains("scopeAllow")) {
        std::vector<std::string> scope;
        for (const auto& s : p.at("scopeAllow")) scope.push_back(sorted_compact(s));
        permission.scope_allow = scope;
      }
      m.permissions[permission.identifier] = permission;
    }
    std::vector<std::string> members;
    for (const auto& d : spec.at("default")) members.push_back(d.get<std::string>());
    m.default_set = members;
    manifests[name] = m;
  }
  Manifest own;
  for (const auto& p : app.at("permissions")) {
    Permission permission;
    permission.identifier = p.at("identifier").get<std::string>();
    for (const auto& c : p.at("commands").at("allow")) permission.allow.push_back(c.get<std::string>());
    for (const auto& c : p.at("commands").at("deny")) permission.deny.push_back(c.get<std::string>());
    own.permissions[permission.identifier] = permission;
  }
  manifests["__app-acl__"] = own;
  return manifests;
}

// The plug-in name of a manifest as it appears in command keys.
std::string plugin_of(const std::string& manifest) {
  if (manifest.rfind("core:", 0) == 0) return manifest.substr(5);
  return manifest;
}

std::string command_key(const std::string& manifest, const std::string& command) {
  if (manifest == "__app-acl__") return command;
  return "plugin:" + plugin_of(manifest) + "|" + command;
}

// Resolves a permission reference ("allow-x" of the application manifest,
// "manifest:identifier", or "manifest:default") into command keys.
void resolve(const std::map<std::string, Manifest>& manifests, const std::string& reference,
             std::set<std::string>& keys, std::vector<std::string>& ordered, int depth = 0) {
  if (depth > 16) die("permission sets nest too deep at " + reference);
  std::string manifest_name = "__app-acl__";
  std::string identifier = reference;
  // The longest manifest name that prefixes the reference.
  for (const auto& [name, m] : manifests) {
    if (reference.size() > name.size() + 1 && reference.compare(0, name.size(), name) == 0 &&
        reference[name.size()] == ':' && (manifest_name == "__app-acl__" || name.size() > manifest_name.size())) {
      manifest_name = name;
      identifier = reference.substr(name.size() + 1);
    }
  }
  const auto& manifest = manifests.at(manifest_name);
  if (identifier == "default") {
    if (!manifest.default_set) die("no default set in " + manifest_name);
    for (const auto& member : *manifest.default_set) {
      std::string qualified = member.find(':') != std::string::npos && manifests.count(member.substr(0, member.rfind(':')))
                                  ? member
                                  : manifest_name + ":" + member;
      resolve(manifests, qualified, keys, ordered, depth + 1);
    }
    return;
  }
  auto permission = manifest.permissions.find(identifier);
  if (permission == manifest.permissions.end()) die("unknown permission " + reference);
  if (!permission->second.deny.empty()) die("capabilities grant no deny permission: " + reference);
  for (const auto& command : permission->second.allow) {
    auto key = command_key(manifest_name, command);
    if (keys.insert(key).second) ordered.push_back(key);
  }
}

struct Capability {
  std::string identifier;
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
  bool local = true;
  std::vector<std::string> remote;
  std::vector<std::string> keys;  // in resolution order
};

std::string emit_manifests(const std::map<std::string, Manifest>& manifests, TextLists& texts) {
  std::vector<std::string> permissions;
  std::vector<std::string> rows;
  for (const auto& [name, m] : manifests) {
    std::size_t first = permissions.size();
    for (const auto& [id, p] : m.permissions) {
      permissions.push_back(fmt::format("{{{}, {}, {}, {}, {}}}", lit(id), texts.span(p.allow),
                                        texts.span(p.deny), flag(p.scope_allow.has_value()),
                                        p.scope_allow ? texts.span(*p.scope_allow) : "{}"));
    }
    rows.push_back(fmt::format("{{{}, {}, {}, {}}}", lit(name), flag(m.default_set.has_value()),
                               m.default_set ? texts.span(*m.default_set) : "{}",
                               span_of("kPermissions", first, permissions.size() - first)));
  }
  return emit_array("PermissionRecord", "kPermissions", permissions) +
         emit_array("ManifestRecord", "kManifests", rows);
}

std::string emit_acl(std::vector<Capability> capabilities, TextLists& texts) {
  std::sort(capabilities.begin(), capabilities.end(),
            [](const auto& a, const auto& b) { return a.identifier < b.identifier; });
  // key -> entries (capability index, local or remote pattern), in order.
  std::map<std::string, std::vector<std::pair<std::size_t, std::optional<std::string>>>> table;
  for (std::size_t i = 0; i < capabilities.size(); ++i) {
    for (const auto& key : capabilities[i].keys) {
      auto& entries = table[key];
      if (capabilities[i].local) entries.emplace_back(i, std::nullopt);
      for (const auto& remote : capabilities[i].remote) entries.emplace_back(i, remote);
    }
  }
  // One context per capability and kind of page, shared by its commands.
  std::map<std::pair<std::size_t, std::string>, std::size_t> index_of;
  std::vector<std::string> contexts;
  for (std::size_t i = 0; i < capabilities.size(); ++i) {
    const auto& c = capabilities[i];
    if (c.local) {
      index_of[{i, ""}] = contexts.size();
      contexts.push_back(fmt::format("/* {} local */ {{true, {{}}, {}, {}}}", c.identifier,
                                     texts.span(c.windows), texts.span(c.webviews)));
    }
    for (const auto& remote : c.remote) {
      index_of[{i, remote}] = contexts.size();
      contexts.push_back(fmt::format("/* {} remote */ {{false, {}, {}, {}}}", c.identifier,
                                     lit(remote), texts.span(c.windows), texts.span(c.webviews)));
    }
  }
  if (contexts.size() > 0xffff) die("too many capability contexts");
  std::vector<std::string> indices;
  std::vector<std::string> commands;
  for (const auto& [key, entries] : table) {
    std::size_t first = indices.size();
    for (const auto& [index, remote] : entries) {
      indices.push_back(std::to_string(index_of.at({index, remote.value_or("")})));
    }
    commands.push_back(
        fmt::format("{{{}, {}}}", lit(key), span_of("kAclContextIndices", first, entries.size())));
  }
  std::string out = emit_array("AclContextRecord", "kAclContexts", contexts);
  out += emit_array("std::uint16_t", "kAclContextIndices", indices);
  out += emit_array("AclCommandRecord", "kAclCommands", commands);
  out += fmt::format("// {} command keys, {} entries.\n\n", table.size(), indices.size());
  return out;
}

// ------------------------------------------------------------------ assets

struct Asset {
  std::string key;
  std::string bytes;
};

std::vector<Asset> collect_assets(const fs::path& dist) {
  if (!fs::is_directory(dist)) die("front-end build folder missing: " + dist.string());
  std::vector<Asset> assets;
  for (const auto& entry : fs::recursive_directory_iterator(dist)) {
    if (!entry.is_regular_file()) continue;
    auto relative = fs::relative(entry.path(), dist).generic_string();
    assets.push_back(Asset{"/" + relative, read_file(entry.path())});
  }
  std::sort(assets.begin(), assets.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
  return assets;
}

// Inline <script> blocks (without a src attribute) and <style> blocks.
std::vector<std::pair<bool, std::string>> inline_blocks(const std::string& html) {
  std::vector<std::pair<bool, std::string>> blocks;
  std::string lower = html;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const char* tag : {"script", "style"}) {
    bool script = std::string_view(tag) == "script";
    std::string open = std::string("<") + tag;
    std::string close = std::string("</") + tag;
    std::size_t at = 0;
    while ((at = lower.find(open, at)) != std::string::npos) {
      auto tag_end = lower.find('>', at);
      if (tag_end == std::string::npos) break;
      std::string attributes = lower.substr(at + open.size(), tag_end - at - open.size());
      auto body_end = lower.find(close, tag_end);
      if (body_end == std::string::npos) break;
      bool external = script && attributes.find("src=") != std::string::npos;
      if (!external) blocks.emplace_back(script, html.substr(tag_end + 1, body_end - tag_end - 1));
      at = body_end;
    }
  }
  return blocks;
}

std::string emit_assets(const std::vector<Asset>& assets, std::string& blob) {
  std::vector<std::string> records;
  std::vector<std::string> global_hashes;
  std::vector<std::string> pages;
  std::vector<std::string> page_hashes;
  for (const auto& asset : assets) {
    auto compressed = brotli(asset.bytes);
    records.push_back(fmt::format("{{{}, {}, {}}}", lit(asset.key), blob.size(), compressed.size()));
    blob += compressed;
    if (asset.key.ends_with(".js") || asset.key.ends_with(".mjs")) {
      global_hashes.push_back(lit("'sha256-" + sha256_base64(asset.bytes) + "'"));
    }
    if (asset.key.ends_with(".html")) {
      pages.push_back(lit(asset.key));
      for (const auto& [script, body] : inline_blocks(asset.bytes)) {
        page_hashes.push_back(fmt::format("{{{}, {}, {}}}", lit(asset.key), flag(script),
                                          lit("'sha256-" + sha256_base64(body) + "'")));
      }
    }
  }
  return emit_array("AssetRecord", "kAssetTable", records) +
         emit_array("std::string_view", "kGlobalScriptHashes", global_hashes) +
         emit_array("std::string_view", "kPages", pages) +
         emit_array("PageHash", "kPageHashes", page_hashes);
}

// The default window icon: opaque pixels, a light rounded mark on a deep
// blue field.
std::string draw_icon(std::uint32_t size) {
  std::string pixels;
  pixels.reserve(static_cast<std::size_t>(size) * size * 4);
  double centre = (size - 1) / 2.0;
  double half = size * 0.28;
  double radius = size * 0.08;
  for (std::uint32_t y = 0; y < size; ++y) {
    for (std::uint32_t x = 0; x < size; ++x) {
      double dx = std::max(0.0, std::abs(x - centre) - (half - radius));
      double dy = std::max(0.0, std::abs(y - centre) - (half - radius));
      bool mark = dx * dx + dy * dy <= radius * radius;
      unsigned char r = mark ? 0xe8 : 0x1c;
      unsigned char g = mark ? 0xee : 0x2a;
      unsigned char b = mark ? 0xf6 : 0x5a;
      pixels.push_back(static_cast<char>(r));
      pixels.push_back(static_cast<char>(g));
      pixels.push_back(static_cast<char>(b));
      pixels.push_back(static_cast<char>(0xff));
    }
  }
  return pixels;
}

// The launcher's icon in the icon theme's sizes, drawn as the window's icon
// is, written as PNG files.
constexpr std::uint32_t kThemeIconSizes[] = {16, 24, 32, 48, 64, 128, 256, 512};

void write_png(const fs::path& path, std::uint32_t size, const std::string& rgba) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) die("cannot write " + path.string());
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
  if (info == nullptr || setjmp(png_jmpbuf(png)) != 0) {
    png_destroy_write_struct(&png, &info);
    std::fclose(file);
    die("cannot encode " + path.string());
  }
  png_init_io(png, file);
  png_set_IHDR(png, info, size, size, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (std::uint32_t y = 0; y < size; ++y) {
    auto* row = reinterpret_cast<png_const_bytep>(rgba.data() + static_cast<std::size_t>(y) * size * 4);
    png_write_row(png, row);
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  if (std::fclose(file) != 0) die("cannot write " + path.string());
}

struct Arguments {
  fs::path config;
  fs::path capabilities;
  fs::path app_permissions;
  fs::path manifests;
  fs::path out;
  bool development = false;
};

Arguments parse_arguments(int argc, char** argv) {
  Arguments a;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) die("missing value for " + arg);
      return argv[++i];
    };
    if (arg == "--config") a.config = value();
    else if (arg == "--capabilities") a.capabilities = value();
    else if (arg == "--app-permissions") a.app_permissions = value();
    else if (arg == "--manifests") a.manifests = value();
    else if (arg == "--out") a.out = value();
    else if (arg == "--development") a.development = value() == "ON";
    else die("unknown argument " + arg);
  }
  if (a.config.empty() || a.capabilities.empty() || a.app_permissions.empty() ||
      a.manifests.empty() || a.out.empty()) {
    die("usage: kelto-context-gen --config F --capabilities D --app-permissions F --manifests F "
        "--out D [--development ON|OFF]");
  }
  return a;
}

void check_command_list(const std::map<std::string, Manifest>& manifests) {
  std::set<std::string> all;
  std::set<std::string> chat;
  for (const auto& c : kCommands) {
    all.insert(c.name);
    if (c.chat) chat.insert(c.name);
  }
  const auto& own = manifests.at("__app-acl__");
  if (own.permissions.size() != 2) die("the application manifest holds exactly two permissions");
  auto listed = [&](const char* id) {
    auto it = own.permissions.find(id);
    if (it == own.permissions.end()) die(std::string("missing permission ") + id);
    return std::set<std::string>(it->second.allow.begin(), it->second.allow.end());
  };
  if (listed("allow-main-window-commands") != all) {
    die("allow-main-window-commands and the dispatcher's command list differ");
  }
  if (listed("allow-chat-window-commands") != chat) {
    die("allow-chat-window-commands and the chat commands of the dispatcher differ");
  }
}

}  // namespace

int main(int argc, char** argv) {
  try {
    auto args = parse_arguments(argc, argv);
    auto config = read_json(args.config);
    auto manifests =
        load_manifests(read_json(args.manifests), read_json(args.app_permissions));
    check_command_list(manifests);

    std::vector<Capability> capabilities;
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(args.capabilities)) {
      if (entry.path().extension() == ".json") files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
      auto spec = read_json(file);
      Capability c;
      c.identifier = spec.at("identifier").get<std::string>();
      for (const auto& w : spec.at("windows")) c.windows.push_back(w.get<std::string>());
      for (const auto& w : spec.at("webviews")) c.webviews.push_back(w.get<std::string>());
      c.local = spec.at("local").get<bool>();
      for (const auto& r : spec.at("remote")) c.remote.push_back(r.get<std::string>());
      std::set<std::string> seen;
      for (const auto& p : spec.at("permissions")) {
        resolve(manifests, p.get<std::string>(), seen, c.keys);
      }
      capabilities.push_back(std::move(c));
    }

    fs::path dist = args.config.parent_path() / config.at("build").at("frontendDist").get<std::string>();
    auto assets = collect_assets(dist);
    std::string blob;

    // The text lists come first in the file and are filled while the tables
    // that refer to them are written.
    TextLists texts;
    std::string tables = emit_config(config, args.development, texts);
    tables += emit_manifests(manifests, texts);
    tables += emit_acl(capabilities, texts);
    std::string cpp =
        "// Generated by kelto-context-gen from the configuration source, the\n"
        "// capabilities, the permission manifests and the front-end build output.\n"
        "// Do not edit.\n\n"
        "#include \"main/context/generated_context.hpp\"\n\n"
        "#include <array>\n\n"
        "namespace kelto::app_context::generated {\n\n"
        "namespace {\n\n";
    cpp += emit_assets(assets, blob);
    cpp += texts.emit();
    cpp += tables;
    cpp +=
        "}  // namespace\n\n"
        "std::span<const AssetRecord> asset_table() { return kAssetTable; }\n"
        "std::span<const std::string_view> global_script_hashes() { return kGlobalScriptHashes; }\n"
        "std::span<const std::string_view> pages() { return kPages; }\n"
        "std::span<const PageHash> page_hashes() { return kPageHashes; }\n"
        "const ConfigRecord& config() { return kConfig; }\n"
        "std::string_view bundle_identifier() { return kBundleIdentifier; }\n"
        "std::span<const ManifestRecord> manifests() { return kManifests; }\n"
        "std::span<const AclContextRecord> acl_contexts() { return kAclContexts; }\n"
        "std::span<const AclCommandRecord> acl_allowed() { return kAclCommands; }\n\n"
        "}  // namespace kelto::app_context::generated\n";

    fs::create_directories(args.out);
    auto icon = draw_icon(1024);
    write_file(args.out / "assets.bin", blob);
    write_file(args.out / "icon.rgba", icon);
    for (auto size : kThemeIconSizes) {
      auto folder = args.out / "icons" / "hicolor" / fmt::format("{0}x{0}", size) / "apps";
      fs::create_directories(folder);
      write_png(folder / "kelto.png", size, draw_icon(size));
    }
    // The blobs are linked with .incbin, which a compiler cache cannot see:
    // their digest goes into the including source so a change rebuilds it.
    write_file(args.out / "embedded_blob_digest.h",
               "// Generated by kelto-context-gen. Do not edit.\n#define KELTO_EMBEDDED_BLOB_DIGEST " +
                   lit(sha256_base64(blob) + sha256_base64(icon)) + "\n");
    write_file(args.out / "generated_context.cpp", cpp);
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "kelto-context-gen: " << e.what() << "\n";
    return 1;
  }
}
