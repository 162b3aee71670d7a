#include "runtime/terminal/network_proxy/request.hpp"

#include <charconv>

#include "kelto_core/secret.hpp"
#include "kelto_core/utf8.hpp"
#include "kelto_browser_contract/network_policy.hpp"
#include "kelto_platform/url.hpp"

namespace kelto::network_proxy::request {

namespace {

constexpr ProxyFailure kInvalid = ProxyFailure::request_invalid;

bool token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower(c);
  return out;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view trim_space_tab(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The request line split at every single space; nothing unless there are
// exactly three parts (so doubled, leading and trailing spaces refuse).
std::optional<std::array<std::string_view, 3>> three_parts(std::string_view line) {
  std::array<std::string_view, 3> parts;
  std::size_t count = 0;
  while (true) {
    const auto space = line.find(' ');
    if (count == 3) return std::nullopt;
    parts[count++] = line.substr(0, space);
    if (space == std::string_view::npos) break;
    line.remove_prefix(space + 1);
  }
  if (count != 3) return std::nullopt;
  return parts;
}

// "host:port" with brackets around a host that holds ":".
void append_authority(std::string& out, std::string_view host, std::uint16_t port) {
  const bool bracket = host.find(':') != std::string_view::npos;
  if (bracket) out.push_back('[');
  out.append(host);
  if (bracket) out.push_back(']');
  out.push_back(':');
  out.append(std::to_string(port));
}

std::optional<std::uint16_t> port_text(std::string_view text) {
  if (text.empty() || text == "+" || text == "-") return std::nullopt;
  if (text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

std::optional<std::uint64_t> content_length(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The canonical form of the host the URL parser found: an IPv6 literal is
// held in brackets there.
std::optional<std::string> canonical_url_host(std::string_view host) {
  if (host.starts_with('[')) {
    if (host.size() < 2 || !host.ends_with(']')) return std::nullopt;
    auto address = network_policy::parse_address(host.substr(1, host.size() - 2));
    if (!address || address->family != network_policy::IpAddress::Family::ipv6) return std::nullopt;
    return network_policy::canonical_address(*address);
  }
  return network_policy::canonical_host(host);
}

struct Target {
  std::string host;
  std::uint16_t port = 0;
  std::string path;
};

ProxyResult<Target> absolute_target(std::string_view target) {
  auto url = url::parse(target);
  if (!url || url->scheme != "http" || !url->username.empty() || !url->password.empty() || url->fragment) {
    return refuse(kInvalid);
  }
  constexpr std::string_view kPrefix = "http://";
  if (!target.starts_with(kPrefix)) return refuse(kInvalid);
  std::string_view rest = target.substr(kPrefix.size());
  const std::size_t end = rest.find_first_of("/?");
  const std::string_view raw_authority = rest.substr(0, end);
  const std::string_view remainder = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  auto named = authority(raw_authority, 80);
  if (!named) return refuse(kInvalid);
  auto url_host = canonical_url_host(url->host);
  if (!url_host || *url_host != named->host) return refuse(kInvalid);
  if (url->port.value_or(80) != named->port) return refuse(kInvalid);
  Target out{std::move(named->host), named->port, {}};
  if (remainder.empty()) {
    out.path = "/";
  } else if (remainder.front() == '?') {
    out.path = "/";
    out.path.append(remainder);
  } else {
    out.path = std::string(remainder);
  }
  return out;
}

}  // namespace

bool token(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!token_char(c)) return false;
  }
  return true;
}

std::optional<Authority> authority(std::string_view text, std::optional<std::uint16_t> default_port) {
  std::string_view host;
  std::optional<std::uint16_t> port;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    const std::string_view after = text.substr(close + 1);
    if (after.empty()) {
      port = default_port;
    } else if (after.front() == ':') {
      port = port_text(after.substr(1));
      if (!port) return std::nullopt;
    } else {
      return std::nullopt;
    }
  } else if (const auto colon = text.find(':'); colon != std::string_view::npos) {
    if (text.find(':', colon + 1) != std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = port_text(text.substr(colon + 1));
    if (!port) return std::nullopt;
  } else {
    host = text;
    port = default_port;
  }
  if (!port || *port == 0) return std::nullopt;
  auto canonical = network_policy::canonical_host(host);
  if (!canonical) return std::nullopt;
  return Authority{std::move(*canonical), *port};
}

ProxyResult<ProxyRequest> parse(std::string_view head) {
  if (head.size() < 4 || head.size() > kMaxHead || !head.ends_with("\r\n\r\n") || !utf8::valid(head)) {
    return refuse(kInvalid);
  }
  // Every piece between two "\r\n" is a line: an empty one among the
  // headers is refused below like any line without a colon.
  std::vector<std::string_view> lines;
  for (std::string_view rest = head.substr(0, head.size() - 4);;) {
    const auto end = rest.find("\r\n");
    lines.push_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 2);
  }
  const std::string_view request_line = lines.front();

  auto parts = three_parts(request_line);
  if (!parts) return refuse(kInvalid);
  const auto [method, target, version] = *parts;
  if (version != "HTTP/1.1" || method.size() > kMaxMethod || !token(method) || target.size() > kMaxTarget) {
    return refuse(kInvalid);
  }
  for (char c : target) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return refuse(kInvalid);
  }

  ProxyRequest request;
  request.method = std::string(method);
  if (method == "CONNECT") {
    auto named = authority(target, std::nullopt);
    if (!named) return refuse(kInvalid);
    request.host = std::move(named->host);
    request.port = named->port;
    request.connect = true;
  } else {
    auto absolute = KELTO_TRY(absolute_target(target));
    request.host = std::move(absolute.host);
    request.port = absolute.port;
    request.path = WipedText(std::move(absolute.path));
  }

  WipedText forwarded;
  std::optional<Authority> host_line;
  bool seen_host = false;
  bool seen_length = false;
  bool seen_encoding = false;
  std::uint64_t length = 0;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return refuse(kInvalid);
    const std::string_view name = line.substr(0, colon);
    const std::string_view raw_value = line.substr(colon + 1);
    if (!token(name)) return refuse(kInvalid);
    for (char c : raw_value) {
      const auto byte = static_cast<unsigned char>(c);
      if ((byte < 0x20 && c != '\t') || byte == 0x7f) return refuse(kInvalid);
    }
    const std::string_view value = trim_space_tab(raw_value);
    request.headers.push_back({WipedText(lowered(name)), WipedText(std::string(value))});
    const std::string_view key = request.headers.back().name.view();

    bool forward = true;
    if (key == "host") {
      if (seen_host) return refuse(kInvalid);
      seen_host = true;
      host_line = authority(value, request.port);
      if (!host_line) return refuse(kInvalid);
      forward = false;
    } else if (key == "connection" || key == "keep-alive" || key == "proxy-connection") {
      forward = false;
    } else if (key == "content-length") {
      if (seen_length) return refuse(kInvalid);
      seen_length = true;
      auto parsed = content_length(value);
      if (!parsed) return refuse(kInvalid);
      length = *parsed;
    } else if (key == "transfer-encoding") {
      if (seen_encoding || !equals_ignoring_case(value, "chunked")) return refuse(kInvalid);
      seen_encoding = true;
    } else if (key == "proxy-authorization") {
      return refuse(kInvalid);
    }
    if (forward) {
      forwarded.text().append(line);
      forwarded.text().append("\r\n");
    }
  }

  if (seen_length && seen_encoding) return refuse(kInvalid);
  if (!host_line || host_line->host != request.host || host_line->port != request.port) return refuse(kInvalid);
  if (seen_encoding) {
    request.framing = BodyFraming::chunked();
  } else if (seen_length) {
    request.framing = BodyFraming::content_length(length);
  }

  if (!request.connect) {
    std::string& out = request.upstream_head.text();
    out.reserve(request.method.size() + request.path.size() + forwarded.size() + 64);
    out.append(request.method);
    out.push_back(' ');
    out.append(request.path.view());
    out.append(" HTTP/1.1\r\nHost: ");
    append_authority(out, request.host, request.port);
    out.append("\r\nConnection: close\r\n");
    out.append(forwarded.view());
    out.append("\r\n");
  }
  return request;
}

ProxyResult<ProxyRequest> tunnel(std::string host, std::uint16_t port) {
  auto canonical = network_policy::canonical_host(host);
  if (port == 0 || !canonical || *canonical != host) {
    secure_wipe(host);
    return refuse(kInvalid);
  }
  ProxyRequest request;
  request.host = std::move(host);
  request.port = port;
  request.method = "CONNECT";
  request.connect = true;
  return request;
}

ProxyResult<ProxyRequest> parse_origin(std::string_view head, std::string_view tunnel_host,
                                       std::uint16_t tunnel_port) {
  if (!utf8::valid(head)) return refuse(kInvalid);
  const auto end = head.find("\r\n");
  if (end == std::string_view::npos) return refuse(kInvalid);
  auto parts = three_parts(head.substr(0, end));
  if (!parts) return refuse(kInvalid);
  const auto [method, target, version] = *parts;
  if (method == "CONNECT" || target.empty() || target.front() != '/') return refuse(kInvalid);

  WipedText rewritten;
  std::string& out = rewritten.text();
  out.reserve(head.size() + tunnel_host.size() + 24);
  out.append(method);
  out.append(" http://");
  append_authority(out, tunnel_host, tunnel_port);
  out.append(target);
  out.push_back(' ');
  out.append(version);
  out.append(head.substr(end));
  auto request = KELTO_TRY(parse(rewritten.view()));
  if (request.host != tunnel_host || request.port != tunnel_port) return refuse(kInvalid);
  return request;
}

}  // namespace kelto::network_proxy::request

namespace kelto::network_proxy {

ProxyStatus request::ProxyRequest::validate_inspected() const {
  if (connect || method == "CONNECT") return refuse(ProxyFailure::inspection_unavailable);
  std::size_t authorizations = 0;
  std::size_t cookies = 0;
  for (const Header& header : headers) {
    const std::string_view name = header.name.view();
    if (name == "upgrade" || name == "trailer") return refuse(ProxyFailure::inspection_unavailable);
  }
  for (const Header& header : headers) {
    const std::string_view name = header.name.view();
    if (name == "authorization") ++authorizations;
    if (name == "cookie") ++cookies;
  }
  if (authorizations > 1 || cookies > 1) return refuse(ProxyFailure::request_invalid);
  return {};
}

ProxyStatus request::ProxyRequest::rebuild_credential_head() {
  std::erase_if(headers, [](const Header& header) { return header.name.view() == "accept-encoding"; });
  headers.push_back({WipedText("accept-encoding"), WipedText("identity")});
  WipedText rebuilt;
  std::string& out = rebuilt.text();
  out.append(method);
  out.push_back(' ');
  out.append(path.view());
  out.append(" HTTP/1.1\r\nConnection: close\r\n");
  for (const Header& header : headers) {
    const std::string_view name = header.name.view();
    if (name == "connection" || name == "keep-alive" || name == "proxy-connection") continue;
    out.append(name);
    out.append(": ");
    out.append(header.value.view());
    out.append("\r\n");
    if (out.size() > kMaxHead) return refuse(ProxyFailure::inspection_unavailable);
  }
  out.append("\r\n");
  if (out.size() > kMaxHead) return refuse(ProxyFailure::inspection_unavailable);
  upstream_head = std::move(rebuilt);
  return {};
}

}  // namespace kelto::network_proxy
