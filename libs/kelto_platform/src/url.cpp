#include "kelto_platform/url.hpp"

#include <array>
#include <charconv>
#include <vector>

#include "kelto_core/text.hpp"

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

}  // namespace kelto::url
