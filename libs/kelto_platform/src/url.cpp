#include "kelto_platform/url.hpp"

#include <idn2.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <vector>

#include "kelto_core/text.hpp"
#include "kelto_core/utf8.hpp"

namespace kelto::url {

namespace {

// The schemes browsers treat specially.
constexpr std::array<std::string_view, 6> kSpecialSchemes = {"http", "https", "ws", "wss", "ftp",
                                                             "file"};

bool is_special(std::string_view scheme) {
  for (auto s : kSpecialSchemes) {
    if (s == scheme) return true;
  }
  return false;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Browsers drop leading and trailing C0 controls and spaces, and every tab
// and line break inside the address.
std::string clean(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && static_cast<unsigned char>(text[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(text[end - 1]) <= 0x20) --end;
  std::string out;
  out.reserve(end - begin);
  for (std::size_t i = begin; i < end; ++i) {
    char c = text[i];
    if (c == '\t' || c == '\n' || c == '\r') continue;
    out.push_back(c);
  }
  return out;
}

bool forbidden_host_char(char c) {
  switch (c) {
    case ' ': case '#': case '%': case '/': case ':': case '<': case '>': case '?': case '@':
    case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
  }
}

std::string remove_dot_segments(std::string_view path) {
  std::vector<std::string_view> segments;
  std::size_t i = 1;  // path starts with "/"
  bool trailing_slash = false;
  while (i <= path.size()) {
    std::size_t next = path.find('/', i);
    if (next == std::string_view::npos) next = path.size();
    auto segment = path.substr(i, next - i);
    auto decoded = percent_decode(segment);
    std::string lowered;
    for (char c : decoded) lowered.push_back(text::ascii_lower(c));
    bool last = next == path.size();
    if (lowered == ".") {
      trailing_slash = last;
    } else if (lowered == "..") {
      if (!segments.empty()) segments.pop_back();
      trailing_slash = last;
    } else {
      segments.push_back(segment);
      trailing_slash = false;
    }
    i = next + 1;
  }
  std::string out;
  for (auto s : segments) {
    out.push_back('/');
    out.append(s);
  }
  if (trailing_slash || out.empty()) out.push_back('/');
  return out;
}

}  // namespace

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex(text[i + 1]);
      int lo = hex(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

Result<Url> parse(std::string_view input) {
  std::string text = clean(input);
  Url url;

  std::size_t colon = text.find(':');
  if (colon == std::string::npos || colon == 0 || !is_alpha(text[0])) return fail("url_invalid");
  for (std::size_t i = 0; i < colon; ++i) {
    char c = text[i];
    if (!(is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.')) return fail("url_invalid");
    url.scheme.push_back(text::ascii_lower(c));
  }
  std::string_view rest = std::string_view(text).substr(colon + 1);
  bool special = is_special(url.scheme);

  // Fragment and query first: they end everything before them.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (auto question = rest.find('?'); question != std::string_view::npos) {
    url.query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }

  std::string body(rest);
  if (special) {
    for (auto& c : body) {
      if (c == '\\') c = '/';
    }
  }
  std::string_view view = body;
  if (view.starts_with("//")) {
    url.has_authority = true;
    view.remove_prefix(2);
    std::size_t end = view.find('/');
    std::string_view authority = view.substr(0, end);
    view = end == std::string_view::npos ? std::string_view{} : view.substr(end);

    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      auto userinfo = authority.substr(0, at);
      authority = authority.substr(at + 1);
      auto split = userinfo.find(':');
      url.username = std::string(userinfo.substr(0, split));
      if (split != std::string_view::npos) url.password = std::string(userinfo.substr(split + 1));
    }

    std::string_view host = authority;
    std::string_view port;
    if (host.starts_with('[')) {
      auto close = host.find(']');
      if (close == std::string_view::npos) return fail("url_invalid");
      port = host.substr(close + 1);
      host = host.substr(0, close + 1);
      if (!port.empty()) {
        if (port[0] != ':') return fail("url_invalid");
        port.remove_prefix(1);
      }
      for (char c : host.substr(1, host.size() - 2)) {
        char l = text::ascii_lower(c);
        if (!(is_digit(c) || (l >= 'a' && l <= 'f') || c == ':' || c == '.')) {
          return fail("url_invalid");
        }
      }
      for (char c : host) url.host.push_back(text::ascii_lower(c));
    } else {
      if (auto c = host.rfind(':'); c != std::string_view::npos) {
        port = host.substr(c + 1);
        host = host.substr(0, c);
      }
      for (char c : host) {
        if (forbidden_host_char(c)) return fail("url_invalid");
        url.host.push_back(special ? text::ascii_lower(c) : c);
      }
    }
    if (special && url.host.empty() && url.scheme != "file") return fail("url_invalid");
    if (!port.empty()) {
      unsigned value = 0;
      for (char c : port) {
        if (!is_digit(c)) return fail("url_invalid");
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > 65535) return fail("url_invalid");
      }
      if (auto d = default_port(url.scheme); !d || *d != value) {
        url.port = static_cast<std::uint16_t>(value);
      }
    }
    if (view.empty()) {
      if (special) url.path.assign(1, '/');
    } else {
      url.path = remove_dot_segments(view);
    }
  } else {
    if (special) return fail("url_invalid");
    // An opaque path ("about:blank", "data:...").
    url.path = std::string(view);
  }
  return url;
}

namespace {

// ---------------------------------------------------------------- hosts

bool is_hex(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  return text::ascii_lower(c) - 'a' + 10;
}

// One part of an IPv4 address: decimal, "0x" hexadecimal or "0" octal. A
// value too large for 64 bits is kept as the largest one, which every caller
// refuses anyway.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  unsigned radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    radix = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char c : part) {
    unsigned digit = 0;
    if (radix == 16 && is_hex(c)) {
      digit = static_cast<unsigned>(hex_value(c));
    } else if (is_digit(c) && static_cast<unsigned>(c - '0') < radix) {
      digit = static_cast<unsigned>(c - '0');
    } else {
      return std::nullopt;
    }
    if (value > (UINT64_MAX - digit) / radix) {
      value = UINT64_MAX;
    } else {
      value = value * radix + digit;
    }
  }
  return value;
}

std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

bool ends_in_a_number(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty()) {
    bool digits = true;
    for (char c : last) digits = digits && is_digit(c);
    if (digits) return true;
  }
  return ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view text) {
  auto parts = split_dots(text);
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
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    address += numbers[i] << (8 * (3 - i));
  }
  return static_cast<std::uint32_t>(address);
}

std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view input) {
  std::array<std::uint16_t, 8> address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t i = 0;
  const std::size_t n = input.size();
  if (i < n && input[i] == ':') {
    if (i + 1 >= n || input[i + 1] != ':') return std::nullopt;
    i += 2;
    ++piece;
    compress = piece;
  }
  while (i < n) {
    if (piece == 8) return std::nullopt;
    if (input[i] == ':') {
      if (compress) return std::nullopt;
      ++i;
      ++piece;
      compress = piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && i < n && is_hex(input[i])) {
      value = value * 16 + static_cast<unsigned>(hex_value(input[i]));
      ++i;
      ++length;
    }
    if (i < n && input[i] == '.') {
      // An IPv4 address in the last two pieces.
      if (length == 0) return std::nullopt;
      i -= length;
      if (piece > 6) return std::nullopt;
      std::size_t numbers_seen = 0;
      while (i < n) {
        std::optional<unsigned> number;
        if (numbers_seen > 0) {
          if (input[i] == '.' && numbers_seen < 4) {
            ++i;
          } else {
            return std::nullopt;
          }
        }
        if (i >= n || !is_digit(input[i])) return std::nullopt;
        while (i < n && is_digit(input[i])) {
          unsigned digit = static_cast<unsigned>(input[i] - '0');
          if (!number) {
            number = digit;
          } else if (*number == 0) {
            return std::nullopt;
          } else {
            number = *number * 10 + digit;
          }
          if (*number > 255) return std::nullopt;
          ++i;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *number);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (i < n && input[i] == ':') {
      ++i;
      if (i >= n) return std::nullopt;
    } else if (i < n) {
      return std::nullopt;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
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

// A host that is not in brackets: ASCII without a forbidden character, read
// as an IPv4 address when it ends in a number, else a lower-case domain.
std::optional<Host> unbracketed_host(std::string_view input) {
  if (input.empty()) return std::nullopt;
  std::string domain;
  for (char c : input) {
    if (static_cast<unsigned char>(c) >= 0x80 || forbidden_host_char(c)) return std::nullopt;
    domain.push_back(text::ascii_lower(c));
  }
  Host host;
  if (ends_in_a_number(domain)) {
    auto address = parse_ipv4(domain);
    if (!address) return std::nullopt;
    host.kind = Host::Kind::ipv4;
    host.ipv4 = *address;
    return host;
  }
  host.domain = std::move(domain);
  return host;
}

}  // namespace

Result<Host> parse_host(std::string_view input) {
  if (input.starts_with('[')) {
    if (input.size() < 2 || !input.ends_with(']')) return fail("url_invalid");
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return fail("url_invalid");
    Host host;
    host.kind = Host::Kind::ipv6;
    host.ipv6 = *address;
    return host;
  }
  auto host = unbracketed_host(input);
  if (!host) return fail("url_invalid");
  return std::move(*host);
}

std::string serialize_host(const Host& host) {
  std::string out;
  switch (host.kind) {
    case Host::Kind::domain: return host.domain;
    case Host::Kind::ipv4:
      for (int shift = 24; shift >= 0; shift -= 8) {
        out.append(std::to_string((host.ipv4 >> shift) & 0xff));
        if (shift > 0) out.push_back('.');
      }
      return out;
    case Host::Kind::ipv6: {
      // The first longest run of two or more zero pieces is compressed.
      std::size_t best_start = 8, best_length = 0;
      for (std::size_t i = 0; i < 8;) {
        if (host.ipv6[i] != 0) {
          ++i;
          continue;
        }
        std::size_t j = i;
        while (j < 8 && host.ipv6[j] == 0) ++j;
        if (j - i > best_length && j - i >= 2) {
          best_start = i;
          best_length = j - i;
        }
        i = j;
      }
      out.push_back('[');
      bool ignore0 = false;
      for (std::size_t i = 0; i < 8; ++i) {
        if (ignore0 && host.ipv6[i] == 0) continue;
        ignore0 = false;
        if (i == best_start) {
          out.append(i == 0 ? "::" : ":");
          ignore0 = true;
          continue;
        }
        char buffer[8];
        auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, host.ipv6[i], 16);
        (void)ec;
        out.append(buffer, end);
        if (i != 7) out.push_back(':');
      }
      out.push_back(']');
      return out;
    }
  }
  return out;
}

Origin origin_of(const Url& url) {
  Origin origin;
  if (!url.has_authority || url.host.empty() || url.scheme == "file") return origin;
  origin.opaque = false;
  origin.scheme = url.scheme;
  origin.host = url.host;
  origin.port = url.port;
  return origin;
}

bool same_origin(const Origin& a, const Origin& b) {
  if (a.opaque || b.opaque) return false;
  return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

// ---------------------------------------------------------------- https origins

namespace {

bool path_separator(char c) { return c == '/' || c == '\\'; }

bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (text::ascii_lower(a[i]) != text::ascii_lower(b[i])) return false;
  }
  return true;
}

bool single_dot_segment(std::string_view s) { return s == "." || ascii_equal_ignoring_case(s, "%2e"); }

bool double_dot_segment(std::string_view s) {
  return s == ".." || ascii_equal_ignoring_case(s, ".%2e") || ascii_equal_ignoring_case(s, "%2e.") ||
         ascii_equal_ignoring_case(s, "%2e%2e");
}

struct IdnFree {
  void operator()(char* p) const noexcept { idn2_free(p); }
};

// One label through UTS #46 processing (non-transitional); the label must
// stay one label.
std::optional<std::string> label_to_ascii(std::string_view label) {
  bool ascii = true;
  for (char c : label) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii && !text::starts_with_ignoring_ascii_case(label, "xn--")) {
    std::string out;
    for (char c : label) out.push_back(text::ascii_lower(c));
    return out;
  }
  std::string input(label);
  char* raw = nullptr;
  int rc = idn2_lookup_u8(reinterpret_cast<const std::uint8_t*>(input.c_str()),
                          reinterpret_cast<std::uint8_t**>(&raw), IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
  std::unique_ptr<char, IdnFree> owned(raw);
  if (rc != IDN2_OK || raw == nullptr) return std::nullopt;
  std::string out(raw);
  if (out.empty() || out.find('.') != std::string::npos) return std::nullopt;
  return out;
}

// The standard's domain to ASCII. Labels are split at the full stop and at
// the three characters that UTS #46 maps to it, so labels that need no
// conversion keep the standard's leniency (hyphens anywhere, empty labels).
std::optional<std::string> domain_to_ascii(std::string_view domain) {
  static constexpr std::array<std::string_view, 3> kOtherStops = {"\xE3\x80\x82", "\xEF\xBC\x8E",
                                                                  "\xEF\xBD\xA1"};
  // The common case, ASCII without a punycode label, is lower-casing alone.
  if (std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string lowered(domain);
    for (char& c : lowered) c = text::ascii_lower(c);
    if (lowered.find("xn--") == std::string::npos) {
      if (lowered.empty()) return std::nullopt;
      return lowered;
    }
  }
  std::string out;
  std::string label;
  auto flush = [&]() -> bool {
    auto converted = label_to_ascii(label);
    if (!converted) return false;
    out.append(*converted);
    label.clear();
    return true;
  };
  for (std::size_t at = 0; at < domain.size();) {
    auto cp = utf8::decode(domain, at);
    if (!cp) return std::nullopt;
    std::string_view piece = domain.substr(at, cp->length);
    bool stop = piece == ".";
    for (auto other : kOtherStops) stop = stop || piece == other;
    if (stop) {
      if (!label.empty() && !flush()) return std::nullopt;
      out.push_back('.');
    } else {
      label.append(piece);
    }
    at += cp->length;
  }
  if (!label.empty() && !flush()) return std::nullopt;
  if (out.empty()) return std::nullopt;
  return out;
}

// The standard's percent-encode sets, as the bytes each one adds to the
// C0 control set (controls and everything above "~" are always encoded).
constexpr std::string_view kFragmentSet = " \"<>`";
constexpr std::string_view kSpecialQuerySet = " \"#<>'";
constexpr std::string_view kPathSet = " \"#<>?`{}";
constexpr std::string_view kUserinfoSet = " \"#<>?^`{}/:;=@[\\]|";

void percent_encode(std::string_view bytes, std::string_view set, std::string& out) {
  static constexpr std::string_view digits = "0123456789ABCDEF";
  out.reserve(out.size() + bytes.size());
  for (char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte > 0x7E || set.find(c) != std::string_view::npos) {
      out.push_back('%');
      out.push_back(digits[byte >> 4]);
      out.push_back(digits[byte & 0x0F]);
    } else {
      out.push_back(c);
    }
  }
}

// The path state of a special URL: segments split at "/" and "\", each
// encoded, "." and ".." (also escaped) resolved.
std::string special_path(std::string_view path) {
  std::string out;
  out.reserve(path.size() + 1);
  std::vector<std::size_t> starts;  // where each segment's "/" stands in `out`
  std::size_t start = 0;
  if (!path.empty() && path_separator(path.front())) start = 1;
  for (;;) {
    std::size_t end = start;
    while (end < path.size() && !path_separator(path[end])) ++end;
    const std::string_view segment = path.substr(start, end - start);
    const bool last = end == path.size();
    const bool dots = double_dot_segment(segment);
    if (dots && !starts.empty()) {
      out.resize(starts.back());
      starts.pop_back();
    }
    if (dots || single_dot_segment(segment)) {
      if (last) {
        starts.push_back(out.size());
        out.push_back('/');
      }
    } else {
      starts.push_back(out.size());
      out.push_back('/');
      percent_encode(segment, kPathSet, out);
    }
    if (last) break;
    start = end + 1;
  }
  return out;
}

}  // namespace

Result<WebUrl> parse_web_url(std::string_view input) {
  const std::string text = clean(input);
  std::string_view rest = text;
  WebUrl url;

  const std::size_t colon = rest.find(':');
  if (colon == std::string_view::npos || colon == 0 || !is_alpha(rest[0])) return fail("url_invalid");
  for (char c : rest.substr(0, colon)) {
    if (!(is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.')) return fail("url_invalid");
    url.scheme.push_back(text::ascii_lower(c));
  }
  if (!is_special(url.scheme) || url.scheme == "file") return fail("url_invalid");
  rest.remove_prefix(colon + 1);
  // Without a base, the authority follows any run of slashes, including none.
  while (!rest.empty() && path_separator(rest.front())) rest.remove_prefix(1);

  std::size_t authority_end = 0;
  while (authority_end < rest.size() && !path_separator(rest[authority_end]) && rest[authority_end] != '?' &&
         rest[authority_end] != '#') {
    ++authority_end;
  }
  std::string_view authority = rest.substr(0, authority_end);
  rest.remove_prefix(authority_end);

  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    const std::size_t split = userinfo.find(':');
    percent_encode(userinfo.substr(0, split), kUserinfoSet, url.username);
    if (split != std::string_view::npos) percent_encode(userinfo.substr(split + 1), kUserinfoSet, url.password);
    authority.remove_prefix(at + 1);
  }

  std::string_view host = authority;
  std::optional<std::string_view> port;
  bool inside_brackets = false;
  for (std::size_t i = 0; i < authority.size(); ++i) {
    if (authority[i] == '[') inside_brackets = true;
    if (authority[i] == ']') inside_brackets = false;
    if (authority[i] == ':' && !inside_brackets) {
      host = authority.substr(0, i);
      port = authority.substr(i + 1);
      break;
    }
  }
  if (host.empty()) return fail("url_invalid");
  url.host = KELTO_TRY(parse_special_host(host));
  if (port && !port->empty()) {
    unsigned value = 0;
    for (char c : *port) {
      if (!is_digit(c)) return fail("url_invalid");
      value = value * 10 + static_cast<unsigned>(c - '0');
      if (value > 65535) return fail("url_invalid");
    }
    if (value != default_port(url.scheme)) url.port = static_cast<std::uint16_t>(value);
  }

  const std::size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    url.fragment.emplace();
    percent_encode(rest.substr(hash + 1), kFragmentSet, *url.fragment);
    rest = rest.substr(0, hash);
  }
  const std::size_t question = rest.find('?');
  if (question != std::string_view::npos) {
    url.query.emplace();
    percent_encode(rest.substr(question + 1), kSpecialQuerySet, *url.query);
    rest = rest.substr(0, question);
  }
  url.path = special_path(rest);
  return url;
}

Result<std::string> canonical_origin(std::string_view input) {
  auto url = KELTO_TRY(parse_web_url(input));
  if (url.scheme != "https" || !url.username.empty() || !url.password.empty() || url.query || url.fragment ||
      url.path != "/") {
    return fail("url_invalid");
  }
  std::string host = serialize_host(url.host);
  if (host.find('*') != std::string::npos) return fail("url_invalid");
  std::string out = "https://" + host;
  if (url.port) out.append(":").append(std::to_string(*url.port));
  return out;
}

Result<Host> parse_special_host(std::string_view input) {
  std::optional<Host> host;
  if (input.starts_with('[')) {
    if (auto parsed = parse_host(input)) host = std::move(*parsed);
  } else if (auto ascii = domain_to_ascii(percent_decode(input))) {
    host = unbracketed_host(*ascii);
  }
  if (!host) return fail("url_invalid");
  return std::move(*host);
}

}  // namespace kelto::url
