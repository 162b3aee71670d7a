#include "kelto_browser_contract/network_policy.hpp"

#include <charconv>
#include <vector>

#include "alphanumeric.hpp"
#include "kelto_core/env.hpp"
#include "kelto_core/text.hpp"
#include "kelto_core/utf8.hpp"
#include "kelto_platform/url.hpp"

namespace kelto::network_policy {

namespace {

constexpr std::size_t kMaxHostBytes = 253;
constexpr std::size_t kMaxLabelBytes = 63;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ldh(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '-'; }

std::optional<std::uint32_t> dotted_decimal(std::string_view text) {
  std::uint32_t address = 0;
  std::size_t parts = 0;
  while (true) {
    std::size_t end = text.find('.');
    std::string_view part = text.substr(0, end);
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return std::nullopt;
    unsigned value = 0;
    for (char c : part) {
      if (!is_digit(c)) return std::nullopt;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 255) return std::nullopt;
    address = (address << 8) | value;
    ++parts;
    if (end == std::string_view::npos) break;
    if (parts == 4) return std::nullopt;
    text.remove_prefix(end + 1);
  }
  if (parts != 4) return std::nullopt;
  return address;
}

// Unicode white space around the text; text that is not UTF-8 counts as
// refused here, since no host can be read from it.
bool trimmed(std::string_view text) {
  auto trimmed = trim_unicode_whitespace(text);
  return trimmed && *trimmed == text;
}

bool ldh_label(std::string_view label) {
  if (label.empty() || label.size() > kMaxLabelBytes || label.front() == '-' || label.back() == '-') return false;
  for (char c : label) {
    if (!is_ldh(c)) return false;
  }
  return true;
}

bool has_alphanumeric(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    auto cp = utf8::decode(text, at);
    if (!cp) return false;
    if (detail::alphanumeric(cp->value)) return true;
    at += cp->length;
  }
  return false;
}

std::optional<std::string> canonical_label(std::string_view label) {
  if (label.find_first_of("*?") != std::string_view::npos) {
    std::string out;
    out.reserve(label.size());
    for (char c : label) out.push_back(text::ascii_lower(c));
    return out;
  }
  // A plain label goes through the host rules inside a name that cannot be
  // read as a number, so it is converted and refused exactly as a host is.
  auto host = canonical_host("x." + std::string(label) + ".invalid");
  constexpr std::string_view kHead = "x.";
  constexpr std::string_view kTail = ".invalid";
  if (!host || host->size() < kHead.size() + kTail.size() || !host->starts_with(kHead) || !host->ends_with(kTail)) {
    return std::nullopt;
  }
  return host->substr(kHead.size(), host->size() - kHead.size() - kTail.size());
}

bool pattern_label(std::string_view label) {
  if (label.empty() || label.size() > kMaxLabelBytes || label.front() == '-' || label.back() == '-') return false;
  for (char c : label) {
    if (!is_ldh(c) && c != '*' && c != '?') return false;
  }
  return true;
}

bool wildcard_match(std::string_view pattern, std::string_view host) noexcept {
  std::size_t p = 0;
  std::size_t h = 0;
  std::size_t star = std::string_view::npos;
  std::size_t star_host = 0;
  while (h < host.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == host[h])) {
      ++p;
      ++h;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      star_host = h;
    } else if (star == std::string_view::npos) {
      return false;
    } else {
      p = star + 1;
      h = ++star_host;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace

std::optional<IpAddress> parse_address(std::string_view text) {
  IpAddress address;
  if (text.find(':') != std::string_view::npos) {
    auto host = url::parse_host("[" + std::string(text) + "]");
    if (!host || host->kind != url::Host::Kind::ipv6) return std::nullopt;
    address.family = IpAddress::Family::ipv6;
    address.ipv6 = host->ipv6;
    return address;
  }
  auto v4 = dotted_decimal(text);
  if (!v4) return std::nullopt;
  address.ipv4 = *v4;
  return address;
}

std::string canonical_address(const IpAddress& address) {
  url::Host host;
  if (address.family == IpAddress::Family::ipv4) {
    host.kind = url::Host::Kind::ipv4;
    host.ipv4 = address.ipv4;
    return url::serialize_host(host);
  }
  // The URL serialisation is RFC 5952's form in brackets; it writes an
  // IPv4-mapped address as "::ffff:" and two hexadecimal groups as well.
  host.kind = url::Host::Kind::ipv6;
  host.ipv6 = address.ipv6;
  std::string text = url::serialize_host(host);
  return text.substr(1, text.size() - 2);
}

std::optional<std::uint32_t> embedded_ipv4(const IpAddress& address) {
  if (address.family != IpAddress::Family::ipv6) return std::nullopt;
  const auto& g = address.ipv6;
  const std::uint32_t tail = (std::uint32_t{g[6]} << 16) | g[7];
  const bool first_five_zero = g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0;
  if (first_five_zero && g[5] == 0xffff) return tail;            // IPv4-mapped
  if (first_five_zero && g[5] == 0 && tail > 1) return tail;     // IPv4-compatible
  if (g[0] == 0x64 && g[1] == 0xff9b && g[2] == 0 && g[3] == 0 && g[4] == 0 && g[5] == 0) return tail;  // NAT64
  return std::nullopt;
}

std::optional<std::string> canonical_host(std::string_view text) {
  if (text.empty() || text.size() > kMaxHostBytes) return std::nullopt;
  if (!trimmed(text)) return std::nullopt;
  if (!text::printable(text)) return std::nullopt;
  if (text.find_first_of("/\\@?#%*") != std::string_view::npos) return std::nullopt;
  if (text.back() == '.') return std::nullopt;
  if (auto address = parse_address(text)) return canonical_address(*address);
  if (text.find(':') != std::string_view::npos) return std::nullopt;
  auto host = url::parse_special_host(text);
  if (!host || host->kind != url::Host::Kind::domain) return std::nullopt;
  std::string_view domain = host->domain;
  for (std::size_t start = 0;;) {
    const std::size_t dot = domain.find('.', start);
    if (!ldh_label(domain.substr(start, dot == std::string_view::npos ? dot : dot - start))) return std::nullopt;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // The bound holds for the ASCII form too: Punycode lengthens a name, and
  // a canonical text that is not its own canonical form would match nothing
  // written the same way (nor is it a name any resolver takes).
  if (domain.size() > kMaxHostBytes) return std::nullopt;
  return std::move(host->domain);
}

std::optional<std::string> canonical_pattern(std::string_view text) {
  if (text.find_first_of("*?") == std::string_view::npos) return canonical_host(text);
  if (text.size() > kMaxHostBytes || !trimmed(text) || text.empty() || text.back() == '.') return std::nullopt;
  std::string out;
  std::string_view rest = text;
  if (rest.starts_with("**.")) {
    out = "**.";
    rest.remove_prefix(3);
  }
  if (rest.find("**") != std::string_view::npos) return std::nullopt;
  if (!has_alphanumeric(rest)) return std::nullopt;
  for (std::size_t start = 0;;) {
    const std::size_t dot = rest.find('.', start);
    auto label = canonical_label(rest.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (!label || !pattern_label(*label)) return std::nullopt;
    if (start > 0) out.push_back('.');
    out.append(*label);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (out.size() > kMaxHostBytes) return std::nullopt;
  return out;
}

bool matches_pattern(std::string_view pattern, std::string_view host) noexcept {
  if (pattern.starts_with("**.") && wildcard_match(pattern.substr(3), host)) return true;
  return wildcard_match(pattern, host);
}

}  // namespace kelto::network_policy
