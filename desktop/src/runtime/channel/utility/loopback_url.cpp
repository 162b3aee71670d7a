#include "runtime/channel/utility/loopback_url.hpp"

#include <arpa/inet.h>

#include <array>
#include <utility>
#include <vector>

#include "kelto_core/text.hpp"
#include "kelto_platform/url.hpp"

namespace kelto::runtime_control::loopback_url {

namespace {

constexpr std::string_view kInvalid = "url_invalid";

using text::ascii_lower;

bool c0_or_space(char c) { return static_cast<unsigned char>(c) <= 0x20; }
bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (ascii_digit(c)) return c - '0';
  c = ascii_lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The special schemes that carry an authority, with their default ports.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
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

// One IPv4 part: decimal, "0x" hexadecimal or leading-zero octal.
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
    int digit = radix == 16 ? hex_value(c) : (ascii_digit(c) ? c - '0' : -1);
    if (digit < 0 || digit >= radix) return std::nullopt;
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
    if (value > 0xFFFFFFFFull * 256) return std::nullopt;
  }
  return value;
}

// Whether the host ends in a number, which makes it an IPv4 address.
bool ends_in_number(std::string_view host) {
  auto parts = split(host, '.');
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty()) {
    bool digits = true;
    for (char c : last) digits = digits && ascii_digit(c);
    if (digits) return true;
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
  std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  std::string text;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (!text.empty()) text.push_back('.');
    text += std::to_string((address >> shift) & 0xFF);
  }
  return text;
}

// The eight pieces of an IPv6 address, or nothing.
std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t i = 0;
  if (i < in.size() && in[i] == ':') {
    if (in.size() < 2 || in[1] != ':') return std::nullopt;
    i += 2;
    compress = ++piece;
  }
  while (i < in.size()) {
    if (piece == 8) return std::nullopt;
    if (in[i] == ':') {
      if (compress) return std::nullopt;
      ++i;
      compress = ++piece;
      continue;
    }
    std::uint32_t value = 0;
    std::size_t length = 0;
    while (length < 4 && i < in.size() && hex_value(in[i]) >= 0) {
      value = value * 16 + static_cast<std::uint32_t>(hex_value(in[i]));
      ++i;
      ++length;
    }
    if (i < in.size() && in[i] == '.') {
      // An embedded IPv4 address in the last two pieces.
      if (length == 0 || piece > 6) return std::nullopt;
      i -= length;
      std::string_view v4 = in.substr(i);
      int numbers_seen = 0;
      std::size_t j = 0;
      while (j < v4.size()) {
        std::optional<std::uint32_t> number;
        if (numbers_seen > 0) {
          if (v4[j] != '.' || numbers_seen >= 4) return std::nullopt;
          ++j;
        }
        if (j >= v4.size() || !ascii_digit(v4[j])) return std::nullopt;
        while (j < v4.size() && ascii_digit(v4[j])) {
          std::uint32_t digit = static_cast<std::uint32_t>(v4[j] - '0');
          if (!number) {
            number = digit;
          } else if (*number == 0) {
            return std::nullopt;
          } else {
            number = *number * 10 + digit;
          }
          if (*number > 255) return std::nullopt;
          ++j;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *number);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      i = in.size();
      break;
    }
    if (i < in.size() && in[i] == ':') {
      ++i;
      if (i >= in.size()) return std::nullopt;
    } else if (i < in.size()) {
      return std::nullopt;
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& a) {
  // The longest run of two or more zero pieces is compressed.
  std::size_t best_start = 8, best_length = 1;
  for (std::size_t i = 0; i < 8;) {
    if (a[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && a[j] == 0) ++j;
    if (j - i > best_length) {
      best_start = i;
      best_length = j - i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best_start) {
      out.push_back(':');
      if (i == 0) out.push_back(':');
      i += best_length - 1;
      continue;
    }
    char digits[4];
    std::size_t count = 0;
    std::uint16_t v = a[i];
    do {
      digits[count++] = kHex[v & 0xF];
      v = static_cast<std::uint16_t>(v >> 4);
    } while (v != 0);
    while (count > 0) out.push_back(digits[--count]);
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
  return out;
}

bool forbidden_domain_code_point(unsigned char c) {
  if (c <= 0x20 || c == 0x7F) return true;
  switch (c) {
    case '#': case '%': case '/': case ':': case '<': case '>': case '?': case '@':
    case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

bool single_dot(std::string_view segment) {
  return segment == "." || segment == "%2e" || segment == "%2E";
}

bool double_dot(std::string_view segment) {
  if (segment.size() < 2) return false;
  std::string s(segment);
  for (char& c : s) c = ascii_lower(c);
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

Result<ParsedUrl> parse(std::string_view raw) {
  // Leading and trailing C0 controls and spaces go; tabs and newlines
  // anywhere are dropped.
  while (!raw.empty() && c0_or_space(raw.front())) raw.remove_prefix(1);
  while (!raw.empty() && c0_or_space(raw.back())) raw.remove_suffix(1);
  std::string input;
  for (char c : raw) {
    if (c != '\t' && c != '\n' && c != '\r') input.push_back(c);
  }

  ParsedUrl url;
  const std::size_t colon = input.find(':');
  if (colon == std::string::npos || colon == 0 || !ascii_alpha(input[0])) return fail(kInvalid);
  for (std::size_t i = 0; i < colon; ++i) {
    const char c = input[i];
    if (!ascii_alpha(c) && !ascii_digit(c) && c != '+' && c != '-' && c != '.') return fail(kInvalid);
    url.scheme.push_back(ascii_lower(c));
  }
  // Only URLs with an authority of the usual kind are read here.
  const auto scheme_port = default_port(url.scheme);
  if (!scheme_port) return fail(kInvalid);

  std::string_view rest = std::string_view(input).substr(colon + 1);
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  const std::size_t authority_end = rest.find_first_of("/\\?#");
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view tail = authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);

  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    const auto separator = userinfo.find(':');
    url.has_username = !userinfo.substr(0, separator).empty();
    url.has_password = separator != std::string_view::npos && !userinfo.substr(separator + 1).empty();
    authority.remove_prefix(at + 1);
  }

  std::string_view host_text;
  std::optional<std::string_view> port_text;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return fail(kInvalid);
    host_text = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return fail(kInvalid);
      port_text = after.substr(1);
    }
  } else {
    const auto port_colon = authority.find(':');
    host_text = authority.substr(0, port_colon);
    if (port_colon != std::string_view::npos) port_text = authority.substr(port_colon + 1);
  }
  if (host_text.empty()) return fail(kInvalid);

  if (host_text.front() == '[') {
    auto pieces = parse_ipv6(host_text.substr(1, host_text.size() - 2));
    if (!pieces) return fail(kInvalid);
    url.host_kind = ParsedUrl::HostKind::ipv6;
    url.host = serialize_ipv6(*pieces);
  } else {
    std::string domain;
    for (char c : url::percent_decode(host_text)) {
      if (static_cast<unsigned char>(c) >= 0x80) return fail(kInvalid);  // no IDNA here
      if (forbidden_domain_code_point(static_cast<unsigned char>(c))) return fail(kInvalid);
      domain.push_back(ascii_lower(c));
    }
    if (domain.empty()) return fail(kInvalid);
    if (ends_in_number(domain)) {
      auto v4 = parse_ipv4(domain);
      if (!v4) return fail(kInvalid);
      url.host_kind = ParsedUrl::HostKind::ipv4;
      url.host = std::move(*v4);
    } else {
      url.host_kind = ParsedUrl::HostKind::domain;
      url.host = std::move(domain);
    }
  }

  if (port_text && !port_text->empty()) {
    std::uint32_t port = 0;
    for (char c : *port_text) {
      if (!ascii_digit(c)) return fail(kInvalid);
      port = port * 10 + static_cast<std::uint32_t>(c - '0');
      if (port > 65535) return fail(kInvalid);
    }
    if (port != *scheme_port) url.port = static_cast<std::uint16_t>(port);
  }

  std::string_view path = tail.substr(0, tail.find_first_of("?#"));
  tail.remove_prefix(path.size());
  std::string normalised(path);
  for (char& c : normalised) {
    if (c == '\\') c = '/';
  }
  url.path = normalised.empty() ? "/" : resolve_path(normalised);
  if (!tail.empty() && tail.front() == '?') {
    const auto hash = tail.find('#');
    url.query = std::string(tail.substr(1, hash == std::string_view::npos ? std::string_view::npos : hash - 1));
    tail = hash == std::string_view::npos ? std::string_view{} : tail.substr(hash);
  }
  if (!tail.empty() && tail.front() == '#') url.fragment = std::string(tail.substr(1));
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
