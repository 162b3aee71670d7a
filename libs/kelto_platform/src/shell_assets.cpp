#include "kelto_platform/shell_assets.hpp"

#include <array>
#include <cstring>

#include "kelto_core/text.hpp"
#include "kelto_platform/url.hpp"

namespace kelto::shell {

std::string asset_key(std::string_view path) {
  std::string key;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t next = path.find('/', i);
    if (next == std::string_view::npos) next = path.size();
    if (next > i) {
      key.push_back('/');
      key.append(path.substr(i, next - i));
    }
    i = next + 1;
  }
  if (key.empty()) key = "/";
  return key;
}

std::string page_url_for(std::string_view configured) {
  if (url::parse(configured)) return std::string(configured);
  std::string out = std::string(kAssetScheme) + "://" + std::string(kAssetHost);
  out.append(asset_key(configured));
  return out;
}

std::optional<std::string_view> AssetResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key.size() == name.size() && text::starts_with_ignoring_ascii_case(key, name)) {
      return std::string_view(value);
    }
  }
  return std::nullopt;
}

namespace {

bool starts(std::string_view bytes, std::string_view magic, std::size_t at = 0) {
  return bytes.size() >= at + magic.size() && bytes.substr(at, magic.size()) == magic;
}

// Binary formats recognised by their leading bytes; text shows nothing.
std::optional<std::string_view> sniff(std::string_view b) {
  using namespace std::string_view_literals;
  if (starts(b, "\x89PNG\r\n\x1a\n"sv)) return "image/png";
  if (starts(b, "\xff\xd8\xff"sv)) return "image/jpeg";
  if (starts(b, "GIF87a"sv) || starts(b, "GIF89a"sv)) return "image/gif";
  if (starts(b, "RIFF"sv) && starts(b, "WEBP"sv, 8)) return "image/webp";
  if (starts(b, "RIFF"sv) && starts(b, "WAVE"sv, 8)) return "audio/wav";
  if (starts(b, "\x00\x00\x01\x00"sv)) return "image/vnd.microsoft.icon";
  if (starts(b, "wOFF"sv)) return "font/woff";
  if (starts(b, "wOF2"sv)) return "font/woff2";
  if (starts(b, "\x00\x01\x00\x00\x00"sv)) return "font/ttf";
  if (starts(b, "OTTO"sv)) return "font/otf";
  if (starts(b, "ID3"sv)) return "audio/mpeg";
  if (starts(b, "OggS"sv)) return "audio/ogg";
  if (starts(b, "fLaC"sv)) return "audio/x-flac";
  if (starts(b, "ftyp"sv, 4)) return "video/mp4";
  if (starts(b, "%PDF-"sv)) return "application/pdf";
  if (starts(b, "\x00" "asm"sv)) return "application/wasm";
  return std::nullopt;
}

std::string_view by_extension(std::string_view path) {
  auto slash = path.rfind('/');
  auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "text/html";
  auto ext = name.substr(dot + 1);
  struct Row {
    std::string_view ext;
    std::string_view type;
  };
  static constexpr std::array<Row, 17> kTable = {{
      {"css", "text/css"},
      {"less", "text/css"},
      {"sass", "text/css"},
      {"styl", "text/css"},
      {"csv", "text/csv"},
      {"html", "text/html"},
      {"ico", "image/vnd.microsoft.icon"},
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"json", "application/json"},
      {"jsonld", "application/ld+json"},
      {"mp4", "video/mp4"},
      {"rtf", "application/rtf"},
      {"svg", "image/svg+xml"},
      {"txt", "text/plain"},
      {"bin", "application/octet-stream"},
      {"htm", "text/html"},
  }};
  for (const auto& row : kTable) {
    if (row.ext == ext) return row.type;
  }
  return "text/html";
}

std::string nonce(const EntropySource& entropy) {
  auto token = entropy ? fresh_token(16, entropy) : fresh_token(16);
  return token ? *token : std::string();
}

}  // namespace

std::string content_type_for(std::string_view requested_path, std::string_view bytes) {
  if (auto sniffed = sniff(bytes)) return std::string(*sniffed);
  return std::string(by_extension(requested_path));
}

CspDirectives parse_csp(std::string_view policy) {
  CspDirectives out;
  std::size_t i = 0;
  while (i <= policy.size()) {
    std::size_t next = policy.find(';', i);
    if (next == std::string_view::npos) next = policy.size();
    auto part = policy.substr(i, next - i);
    std::vector<std::string> tokens;
    std::size_t j = 0;
    while (j < part.size()) {
      while (j < part.size() && (part[j] == ' ' || part[j] == '\t')) ++j;
      std::size_t k = j;
      while (k < part.size() && part[k] != ' ' && part[k] != '\t') ++k;
      if (k > j) tokens.emplace_back(part.substr(j, k - j));
      j = k;
    }
    if (!tokens.empty()) {
      auto& sources = out[tokens[0]];
      sources.insert(sources.end(), tokens.begin() + 1, tokens.end());
    }
    i = next + 1;
  }
  return out;
}

std::string write_csp(const CspDirectives& directives) {
  std::string out;
  for (const auto& [name, sources] : directives) {
    if (!out.empty()) out.append("; ");
    out.append(name);
    for (const auto& s : sources) {
      out.push_back(' ');
      out.append(s);
    }
  }
  return out;
}

AssetResponse serve_asset(const AssetServing& serving, std::string_view request_url) {
  auto log = [&](LogLevel level, std::string_view text) {
    if (serving.log) serving.log(level, text);
  };

  std::string path;
  if (auto parsed = url::parse(request_url)) {
    path = url::percent_decode(parsed->path);
  }
  if (path.starts_with('/')) path.erase(0, 1);
  if (path.empty()) path = "index.html";

  const std::array<std::string, 3> fallbacks = {path + ".html", path + "/index.html",
                                                std::string("index.html")};
  std::string served = path;
  std::optional<std::string> bytes =
      serving.assets != nullptr ? serving.assets->get(served) : std::nullopt;
  for (const auto& candidate : fallbacks) {
    if (bytes) break;
    log(LogLevel::debug, "asset " + path + " not found; trying " + candidate);
    served = candidate;
    bytes = serving.assets != nullptr ? serving.assets->get(served) : std::nullopt;
  }
  AssetResponse response;
  if (!bytes) {
    log(LogLevel::error, "asset " + path + " not found and no entry page to serve");
    response.status = 500;
    response.headers.emplace_back("Content-Type", "text/plain");
    response.body = "failed to serve the requested asset";
    return response;
  }

  response.headers.emplace_back("Content-Type", content_type_for(path, *bytes));
  if (served.ends_with(".html")) {
    auto directives = parse_csp(serving.csp);
    for (const auto& hash : serving.assets->hashes(asset_key(served))) {
      directives[hash.kind == CspHash::Kind::script ? "script-src" : "style-src"].push_back(
          hash.source);
    }
    auto replace_all = [&](std::string_view placeholder, const char* directive) {
      std::size_t at = 0;
      while ((at = bytes->find(placeholder, at)) != std::string::npos) {
        auto n = nonce(serving.entropy);
        bytes->replace(at, placeholder.size(), n);
        at += n.size();
        directives[directive].push_back("'nonce-" + n + "'");
      }
    };
    replace_all(kScriptNoncePlaceholder, "script-src");
    replace_all(kStyleNoncePlaceholder, "style-src");
    response.headers.emplace_back("Content-Security-Policy", write_csp(directives));
  }
  response.body = std::move(*bytes);
  return response;
}

}  // namespace kelto::shell
