#include "runtime/control/bridge/loopback_url.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

namespace kelto::runtime_control::loopback_url {

namespace {

constexpr std::string_view kInvalid = "url_invalid";

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_special(std::string_view scheme) { return default_port(scheme).has_value() || scheme == "file"; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// One IPv4 part: decimal, octal with a leading 0, hex with 0x.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  if (part.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : part) {
    int digit = hex_value(c);
    if (digit < 0 || digit >= radix) return std::nullopt;
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
    if (value > 0xFFFFFFFFull * 256) return std::nullopt;  // far beyond any valid address
  }
  return value;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  while (true) {
    auto at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) break;
    text.remove_prefix(at + 1);
  }
  return parts;
}

// Whether the host's last label is a number, so the host is read as IPv4.
bool ends_in_number(std::string_view host) {
  auto parts = split(host, '.');
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return true;
  }
  return ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view host) {
  auto parts = split(host, '.');
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  const std::size_t remaining = 5 - numbers.size();
  std::uint64_t limit = 1;
  for (std::size_t i = 0; i < remaining; ++i) limit *= 256;
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return std::to_string((address >> 24) & 255) + "." + std::to_string((address >> 16) & 255) + "." +
         std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

bool forbidden_domain_char(char c) {
  auto b = static_cast<unsigned char>(c);
  if (b <= 0x20 || b == 0x7F) return true;
  return std::strchr("#%/:<>?@[\\]^|", c) != nullptr;
}

std::optional<std::string> parse_host(std::string_view input) {
  if (input.empty()) return std::nullopt;
  if (input.front() == '[') {
    if (input.back() != ']') return std::nullopt;
    std::string inner(input.substr(1, input.size() - 2));
    in6_addr address{};
    if (::inet_pton(AF_INET6, inner.c_str(), &address) != 1) return std::nullopt;
    std::array<char, INET6_ADDRSTRLEN> text{};
    if (::inet_ntop(AF_INET6, &address, text.data(), text.size()) == nullptr) return std::nullopt;
    return "[" + std::string(text.data()) + "]";
  }
  std::string domain = percent_decode(input);
  for (char& c : domain) {
    if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
    c = lower(c);
  }
  if (domain.empty() || std::any_of(domain.begin(), domain.end(), forbidden_domain_char)) {
    return std::nullopt;
  }
  if (ends_in_number(domain)) return parse_ipv4(domain);
  return domain;
}

bool single_dot(std::string_view segment) {
  return segment == "." || segment == "%2e" || segment == "%2E";
}

bool double_dot(std::string_view segment) {
  if (segment.size() < 2) return false;
  std::string s(segment);
  for (char& c : s) c = lower(c);
  return s == ".." || s == ".%2e" || s == "%2e." || s == "%2e%2e";
}

std::string resolve_path(std::string_view path) {
  std::vector<std::string_view> out;
  auto segments = split(path, '/');
  // The input starts with the separator: the first piece is empty.
  segments.erase(segments.begin());
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const bool last = i + 1 == segments.size();
    if (double_dot(segments[i])) {
      if (!out.empty()) out.pop_back();
      if (last) out.emplace_back();
    } else if (single_dot(segments[i])) {
      if (last) out.emplace_back();
    } else {
      out.push_back(segments[i]);
    }
  }
  std::string serialised;
  for (auto segment : out) {
    serialised.push_back('/');
    serialised.append(segment);
  }
  return serialised.empty() ? "/" : serialised;
}

}  // namespace

Result<ParsedUrl> parse(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string input;
  for (char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') input.push_back(c);
  }
  std::string_view rest = input;

  ParsedUrl url;
  const auto colon = rest.find(':');
  if (colon == std::string_view::npos || colon == 0) return fail(kInvalid);
  for (std::size_t i = 0; i < colon; ++i) {
    char c = rest[i];
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!(alpha || (i > 0 && other))) return fail(kInvalid);
    url.scheme.push_back(lower(c));
  }
  // Only URLs with an authority of the usual kind are read here.
  if (!is_special(url.scheme) || url.scheme == "file") return fail(kInvalid);
  rest.remove_prefix(colon + 1);
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);

  const auto authority_end = rest.find_first_of("/\\?#");
  std::string_view authority = rest.substr(0, authority_end);
  rest = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);

  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    const auto split_at = userinfo.find(':');
    url.has_username = !userinfo.substr(0, split_at).empty();
    url.has_password = split_at != std::string_view::npos && !userinfo.substr(split_at + 1).empty();
    authority.remove_prefix(at + 1);
  }
  std::string_view host_text = authority;
  std::optional<std::string_view> port_text;
  const auto bracket = authority.rfind(']');
  const auto port_colon = authority.rfind(':');
  if (port_colon != std::string_view::npos && (bracket == std::string_view::npos || port_colon > bracket)) {
    host_text = authority.substr(0, port_colon);
    port_text = authority.substr(port_colon + 1);
  }
  auto host = parse_host(host_text);
  if (!host) return fail(kInvalid);
  url.host = std::move(*host);
  if (port_text && !port_text->empty()) {
    std::uint32_t value = 0;
    for (char c : *port_text) {
      if (c < '0' || c > '9') return fail(kInvalid);
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
      if (value > 65535) return fail(kInvalid);
    }
    if (value != *default_port(url.scheme)) url.port = static_cast<std::uint16_t>(value);
  }

  std::string_view path = rest.substr(0, rest.find_first_of("?#"));
  rest.remove_prefix(path.size());
  std::string normalised(path);
  std::replace(normalised.begin(), normalised.end(), '\\', '/');
  url.path = normalised.empty() ? "/" : resolve_path(normalised);
  if (!rest.empty() && rest.front() == '?') {
    const auto hash = rest.find('#');
    url.query = std::string(rest.substr(1, hash == std::string_view::npos ? std::string_view::npos : hash - 1));
    rest = hash == std::string_view::npos ? std::string_view() : rest.substr(hash);
  }
  if (!rest.empty() && rest.front() == '#') url.fragment = std::string(rest.substr(1));
  return url;
}

Result<SocketAddress> parse_socket_address(std::string_view text) {
  constexpr std::string_view kBad = "socket_address_invalid";
  SocketAddress out;
  std::string_view address;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find("]:");
    if (close == std::string_view::npos) return fail(kBad);
    address = text.substr(1, close - 1);
    port = text.substr(close + 2);
    std::string inner(address);
    in6_addr parsed{};
    if (inner.find('%') != std::string::npos || ::inet_pton(AF_INET6, inner.c_str(), &parsed) != 1) {
      return fail(kBad);
    }
    std::array<char, INET6_ADDRSTRLEN> canonical{};
    ::inet_ntop(AF_INET6, &parsed, canonical.data(), canonical.size());
    out.address = canonical.data();
    out.ipv6 = true;
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return fail(kBad);
    address = text.substr(0, colon);
    port = text.substr(colon + 1);
    auto octets = split(address, '.');
    if (octets.size() != 4) return fail(kBad);
    for (auto octet : octets) {
      if (octet.empty() || octet.size() > 3 || (octet.size() > 1 && octet[0] == '0')) return fail(kBad);
      int value = 0;
      for (char c : octet) {
        if (c < '0' || c > '9') return fail(kBad);
        value = value * 10 + (c - '0');
      }
      if (value > 255) return fail(kBad);
    }
    out.address = std::string(address);
  }
  if (port.empty() || port.size() > 5) return fail(kBad);
  std::uint32_t value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return fail(kBad);
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (value > 65535) return fail(kBad);
  out.port = static_cast<std::uint16_t>(value);
  return out;
}

bool is_loopback(const SocketAddress& address) {
  if (address.ipv6) return address.address == "::1";
  return address.address.starts_with("127.");
}

}  // namespace kelto::runtime_control::loopback_url
