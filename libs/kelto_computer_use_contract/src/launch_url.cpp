#include "kelto_computer_use_contract/launch_url.hpp"

#include <array>
#include <cstdint>

#include "kelto_browser_contract/network_policy.hpp"
#include "kelto_computer_use_contract/canonical.hpp"
#include "kelto_core/text.hpp"
#include "kelto_core/utf8.hpp"

namespace kelto::computer_use::launch {

namespace {

constexpr std::array<std::string_view, 8> kDebuggingSwitches = {
    "--remote-debugging", "remote-debugging-port", "remote-debugging-pipe", "remote-allow-origins",
    "webkit-inspector",   kWebviewAutomationSwitch, "devtools-listen",      "chrome-devtools",
};

bool is_control(std::uint32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

// Text that is not UTF-8 is refused with the rest.
bool printable_without_space(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte > 0x20 && byte < 0x7F) {
      ++i;
      continue;
    }
    auto cp = utf8::decode(text, i);
    if (!cp || is_control(cp->value) || is_unicode_white_space(cp->value)) return false;
    i += cp->length;
  }
  return true;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One pass, left to right: an escape of an ASCII byte becomes that byte,
// an escape of a byte of 0x80 or more stays as written (it can only be part
// of a multi-byte character, which the switch test does not need), and a
// "%" without two hex digits after it refuses the text.
std::optional<std::string> strict_percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int hi = hex_value(text[i + 1]);
    const int lo = hex_value(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    const int value = hi * 16 + lo;
    if (value < 0x80) {
      out.push_back(static_cast<char>(value));
    } else {
      out.append(text.substr(i, 3));
    }
    i += 2;
  }
  return out;
}

bool carries_debugging_switch(std::string_view decoded) {
  std::string lowered;
  lowered.reserve(decoded.size());
  for (char c : decoded) lowered.push_back(text::ascii_lower(c));
  for (auto flag : kDebuggingSwitches) {
    if (lowered.find(flag) != std::string::npos) return true;
  }
  return false;
}

bool local_domain(std::string_view domain) {
  while (domain.ends_with('.')) domain.remove_suffix(1);
  return domain == "localhost" || domain == "local" || domain.ends_with(".localhost") ||
         domain.ends_with(".local");
}

bool external_ipv4(std::uint32_t a) {
  const auto octet = [a](int i) { return (a >> (24 - 8 * i)) & 0xFF; };
  if (octet(0) == 0 || octet(0) == 10 || octet(0) == 127) return false;
  if (octet(0) == 169 && octet(1) == 254) return false;
  if (octet(0) == 172 && (octet(1) & 0xF0) == 16) return false;
  if (octet(0) == 192 && octet(1) == 168) return false;
  if ((octet(0) & 0xF0) == 224) return false;
  return a != 0xFFFFFFFF;
}

bool external_ipv6(const std::array<std::uint16_t, 8>& p) {
  const bool first_five_zero = p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 0 && p[4] == 0;
  if (first_five_zero && p[5] == 0 && p[6] == 0 && (p[7] == 0 || p[7] == 1)) return false;
  if ((p[0] & 0xFFC0) == 0xFE80 || (p[0] & 0xFE00) == 0xFC00 || (p[0] & 0xFF00) == 0xFF00) return false;
  // An address that reaches an IPv4 host (mapped, compatible, NAT64) is
  // that host's address.
  network_policy::IpAddress address{.family = network_policy::IpAddress::Family::ipv6, .ipv4 = 0, .ipv6 = p};
  if (auto embedded = network_policy::embedded_ipv4(address)) return external_ipv4(*embedded);
  return true;
}

}  // namespace

Status validate_external_ip(const url::Host& address) {
  switch (address.kind) {
    case url::Host::Kind::ipv4:
      if (external_ipv4(address.ipv4)) return ok();
      break;
    case url::Host::Kind::ipv6:
      if (external_ipv6(address.ipv6)) return ok();
      break;
    case url::Host::Kind::domain: break;
  }
  return fail("computer_request_invalid");
}

Result<url::WebUrl> parse_app_launch_url(std::string_view text) {
  const auto refused = [] { return fail("computer_request_invalid"); };
  if (!printable_without_space(text)) return refused();
  if (text.find('\\') != std::string_view::npos) return refused();
  auto decoded = strict_percent_decode(text);
  if (!decoded) return refused();
  for (char c : *decoded) {
    if (is_control(static_cast<unsigned char>(c))) return refused();
  }
  if (carries_debugging_switch(*decoded)) return refused();

  auto parsed = url::parse_web_url(text);
  if (!parsed) return refused();
  if (parsed->scheme != "http" && parsed->scheme != "https") return refused();
  if (!parsed->username.empty() || !parsed->password.empty() || parsed->fragment) return refused();
  if (parsed->host.kind == url::Host::Kind::domain) {
    if (local_domain(parsed->host.domain)) return refused();
  } else if (!validate_external_ip(parsed->host)) {
    return refused();
  }
  return std::move(*parsed);
}

Status validate_app_launch_urls(const std::vector<std::string>& urls) {
  if (urls.size() > kMaxUrls) return fail("computer_request_invalid");
  std::size_t total = 0;
  for (const auto& text : urls) {
    total += text.size();
    if (text.empty() || text.size() > kMaxUrlBytes || total > kMaxUrlsTotalBytes) {
      return fail("computer_request_invalid");
    }
    KELTO_TRY_STATUS(parse_app_launch_url(text));
  }
  return ok();
}

std::optional<std::string> app_launch_url_presentation(std::string_view text) {
  auto parsed = parse_app_launch_url(text);
  if (!parsed) return std::nullopt;
  std::string out = parsed->scheme + "://" + url::serialize_host(parsed->host);
  if (parsed->port) out.append(":").append(std::to_string(*parsed->port));
  out.append(parsed->path.empty() ? "/" : parsed->path);
  return out;
}

}  // namespace kelto::computer_use::launch
