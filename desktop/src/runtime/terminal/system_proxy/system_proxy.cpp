#include "runtime/terminal/system_proxy/system_proxy.hpp"

#include <charconv>

#include "kelto_core/utf8.hpp"

namespace kelto::system_proxy {

namespace {

using std::unexpected;

bool unicode_space(std::uint32_t c) {
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Whether the text is well-formed UTF-8 free of white space (ASCII or
// Unicode) and of C0 and C1 controls and U+007F.
bool printable(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    auto cp = utf8::decode(text, at);
    if (!cp) return false;
    if (cp->value <= 0x20 || (cp->value >= 0x7F && cp->value <= 0x9F) || unicode_space(cp->value)) return false;
    at += cp->length;
  }
  return true;
}

bool special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss";
}

// The host as the URL Standard serialises it: special schemes read their
// host as a domain or an address; the others keep a domain as written and
// read only a bracketed address.
std::optional<std::string> canonical_host(const url::Url& u) {
  if (u.host.empty()) return std::nullopt;
  if (special_scheme(u.scheme) || u.host.starts_with('[')) {
    auto host = special_scheme(u.scheme) ? url::parse_special_host(u.host) : url::parse_host(u.host);
    if (!host) return std::nullopt;
    return url::serialize_host(*host);
  }
  return u.host;
}

std::string serialize(const url::Url& u) {
  std::string out = u.scheme + "://" + u.host;
  if (u.port) out.append(":").append(std::to_string(*u.port));
  out += u.path;
  if (u.query) out.append("?").append(*u.query);
  if (u.fragment) out.append("#").append(*u.fragment);
  return out;
}

// A port as the exception lists and proxy entries write it: digits, at most
// 65535.
std::optional<std::uint32_t> decimal(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  std::uint32_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

Outcome<Destination> destination(std::string_view text) {
  if (text.empty() || text.size() > 8192 || !printable(text)) return unexpected(code::kConfigInvalid);
  auto parsed = url::parse(text);
  if (!parsed || parsed->scheme.empty() || !special_scheme(parsed->scheme)) {
    return unexpected(code::kConfigInvalid);
  }
  if (!parsed->has_authority || parsed->has_credentials() || (parsed->port && *parsed->port == 0)) {
    return unexpected(code::kConfigInvalid);
  }
  auto host = canonical_host(*parsed);
  if (!host) return unexpected(code::kConfigInvalid);
  parsed->host = std::move(*host);
  if (parsed->scheme == "ws") parsed->scheme = "http";
  if (parsed->scheme == "wss") parsed->scheme = "https";
  parsed->fragment.reset();
  std::string serialised = serialize(*parsed);
  return Destination{.url = std::move(*parsed), .text = std::move(serialised)};
}

Outcome<std::string> proxy_url(std::string_view text) {
  if (text.empty() || text.size() > 4096 || !printable(text)) return unexpected(code::kConfigInvalid);
  auto parsed = url::parse(text);
  if (!parsed) return unexpected(code::kConfigInvalid);
  if (parsed->has_credentials()) return unexpected(code::kCredentialsForbidden);
  if (parsed->scheme != "http" && parsed->scheme != "https" && parsed->scheme != "socks5" &&
      parsed->scheme != "socks5h") {
    return unexpected(code::kProtocolUnsupported);
  }
  if (!parsed->has_authority || (parsed->port && *parsed->port == 0)) return unexpected(code::kConfigInvalid);
  if (!parsed->path.empty() && parsed->path != "/") return unexpected(code::kConfigInvalid);
  if (parsed->query || parsed->fragment) return unexpected(code::kConfigInvalid);
  auto host = canonical_host(*parsed);
  if (!host) return unexpected(code::kConfigInvalid);
  parsed->host = std::move(*host);
  return serialize(*parsed);
}

Resolution first_entry(const std::vector<std::string>& proxies) {
  if (proxies.empty()) return unexpected(code::kUnavailable);
  std::string_view entry = proxies.front();
  auto separator = entry.find("://");
  if (separator == std::string_view::npos) return unexpected(code::kConfigInvalid);
  std::string scheme;
  for (char c : entry.substr(0, separator)) scheme.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
  std::string_view authority = entry.substr(separator + 3);
  authority = authority.substr(0, authority.find('/'));
  if (authority.find('@') != std::string_view::npos) return unexpected(code::kCredentialsForbidden);

  if (scheme == "direct") return std::optional<std::string>();
  if (scheme == "socks" || scheme == "socks4" || scheme == "socks4a" || scheme == "socks5" || scheme == "socks5h") {
    return unexpected(code::kProtocolUnsupported);
  }
  // The settings library runs auto-configuration itself: an entry that
  // asks for it again is malformed.
  if (scheme.starts_with("pac+") || scheme == "wpad") return unexpected(code::kConfigInvalid);
  if (scheme != "http" && scheme != "https") return unexpected(code::kProtocolUnsupported);

  std::string_view host;
  std::string_view port;
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos || close + 1 >= authority.size() || authority[close + 1] != ':') {
      return unexpected(code::kConfigInvalid);
    }
    host = authority.substr(0, close + 1);
    port = authority.substr(close + 2);
  } else {
    auto colon = authority.rfind(':');
    if (colon == std::string_view::npos) return unexpected(code::kConfigInvalid);
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  auto number = decimal(port);
  if (host.empty() || host.size() > 4096 || !number || *number < 1 || *number > 65535) {
    return unexpected(code::kConfigInvalid);
  }
  std::string candidate = "http://";
  if (host.find(':') != std::string_view::npos && !host.starts_with('[')) {
    candidate.append("[").append(host).append("]");
  } else {
    candidate.append(host);
  }
  candidate.append(":").append(std::to_string(*number));
  auto checked = proxy_url(candidate);
  if (!checked) return unexpected(checked.error());
  return std::optional<std::string>(std::move(*checked));
}

}  // namespace kelto::system_proxy
