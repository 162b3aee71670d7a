#pragma once

// The embedded web user interface as the shell serves it: a read-only table
// of files looked up by key, the content-security hashes of its scripts and
// inline blocks, and the rules by which a request to the shell's asset
// scheme becomes a response with its content type and policy header.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelto_core/secret.hpp"

namespace kelto::shell {

// The custom scheme under which this shell serves the embedded assets, and
// the host name under which it would serve them over http and https.
inline constexpr std::string_view kAssetScheme = "kelto-app";
inline constexpr std::string_view kAssetHost = "localhost";
inline constexpr std::string_view kAssetAliasHost = "kelto-app.localhost";

// Placeholders a page may carry; each occurrence is replaced by a fresh
// nonce that is added to the matching policy directive.
inline constexpr std::string_view kScriptNoncePlaceholder = "__KELTO_SCRIPT_NONCE__";
inline constexpr std::string_view kStyleNoncePlaceholder = "__KELTO_STYLE_NONCE__";

struct CspHash {
  enum class Kind : std::uint8_t { script, style };
  Kind kind = Kind::script;
  std::string source;  // "'sha256-...'"
  friend bool operator==(const CspHash&, const CspHash&) = default;
};

class AssetSource {
 public:
  virtual ~AssetSource() = default;
  // The decompressed bytes of the entry, or nothing. "index.html" and
  // "/index.html" name the same entry.
  [[nodiscard]] virtual std::optional<std::string> get(std::string_view path) const = 0;
  // The page's own hashes followed by the global ones.
  [[nodiscard]] virtual std::vector<CspHash> hashes(std::string_view page_key) const = 0;
  // Every key with its stored (compressed) bytes, in table order.
  virtual void iterate(
      const std::function<void(std::string_view key, std::string_view stored)>& visit) const = 0;
};

// The key of a path: its components joined onto "/".
[[nodiscard]] std::string asset_key(std::string_view path);

// The address a window opens for its configured URL: an absolute URL as it
// stands, anything else as a path under the asset scheme.
[[nodiscard]] std::string page_url_for(std::string_view configured);

struct AssetResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const;
};

enum class LogLevel : std::uint8_t { debug, error };
using LogSink = std::function<void(LogLevel, std::string_view)>;

struct AssetServing {
  const AssetSource* assets = nullptr;
  std::string_view csp;  // the configured policy text
  EntropySource entropy;  // for nonces
  LogSink log;            // optional
};

// Serves one request to the asset scheme (the URL as the web view sent it).
[[nodiscard]] AssetResponse serve_asset(const AssetServing& serving, std::string_view request_url);

// The content type of served bytes: a known file signature first; otherwise
// (or for ".svg" requests whose bytes look like text) the extension of the
// requested path.
[[nodiscard]] std::string content_type_for(std::string_view requested_path, std::string_view bytes);

// Directives of a policy text in the shell's map order (sorted by name).
using CspDirectives = std::map<std::string, std::vector<std::string>>;
[[nodiscard]] CspDirectives parse_csp(std::string_view policy);
[[nodiscard]] std::string write_csp(const CspDirectives& directives);

}  // namespace kelto::shell
