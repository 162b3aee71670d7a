#include "runtime/terminal/network_proxy/host_forms.hpp"

#include <arpa/inet.h>

#include <cstdio>

#include "kelto_platform/url.hpp"

namespace kelto::network_proxy::host_forms {

namespace {

bool white_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool valid_label(std::string_view label) {
  if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
  for (char c : label) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::uint16_t group(const IpAddress& address, std::size_t index) {
  return static_cast<std::uint16_t>((address.bytes[2 * index] << 8) | address.bytes[2 * index + 1]);
}

void append_hex(std::string& out, std::uint16_t value) {
  char buffer[8];
  const int n = std::snprintf(buffer, sizeof buffer, "%x", static_cast<unsigned>(value));
  out.append(buffer, static_cast<std::size_t>(n));
}

}  // namespace

std::optional<IpAddress> parse_address(std::string_view text) {
  if (text.empty() || text.size() > 45) return std::nullopt;
  const std::string copy(text);
  IpAddress address;
  if (::inet_pton(AF_INET, copy.c_str(), address.bytes.data()) == 1) return address;
  address.v6 = true;
  if (::inet_pton(AF_INET6, copy.c_str(), address.bytes.data()) == 1) return address;
  return std::nullopt;
}

std::string canonical_address(const IpAddress& address) {
  std::string out;
  if (!address.v6) {
    for (std::size_t i = 0; i < 4; ++i) {
      if (i > 0) out.push_back('.');
      out.append(std::to_string(address.bytes[i]));
    }
    return out;
  }
  bool mapped = group(address, 5) == 0xffff;
  for (std::size_t i = 0; i < 5 && mapped; ++i) mapped = group(address, i) == 0;
  if (mapped) {
    out = "::ffff:";
    append_hex(out, group(address, 6));
    out.push_back(':');
    append_hex(out, group(address, 7));
    return out;
  }
  // The first longest run of two or more zero groups is compressed.
  std::size_t best_start = 8, best_length = 0;
  for (std::size_t i = 0; i < 8;) {
    if (group(address, i) != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && group(address, j) == 0) ++j;
    if (j - i >= 2 && j - i > best_length) {
      best_start = i;
      best_length = j - i;
    }
    i = j;
  }
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best_start) {
      out.append("::");
      i += best_length - 1;
      continue;
    }
    if (!out.empty() && !out.ends_with(':')) out.push_back(':');
    append_hex(out, group(address, i));
  }
  return out;
}

std::optional<std::string> canonical_host(std::string_view host) {
  if (host.empty() || host.size() > 253) return std::nullopt;
  if (white_space(host.front()) || white_space(host.back()) || host.back() == '.') return std::nullopt;
  for (char c : host) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return std::nullopt;
    if (std::string_view("#%*/?@\\").find(c) != std::string_view::npos) return std::nullopt;
  }
  if (auto address = parse_address(host)) return canonical_address(*address);
  if (host.find(':') != std::string_view::npos) return std::nullopt;
  auto parsed = url::parse_host(host);
  if (!parsed || parsed->kind != url::Host::Kind::domain) return std::nullopt;
  std::string_view rest = parsed->domain;
  while (true) {
    const auto dot = rest.find('.');
    if (!valid_label(rest.substr(0, dot))) return std::nullopt;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return std::move(parsed->domain);
}

}  // namespace kelto::network_proxy::host_forms
