#include "runtime/terminal/network_controls/requests.hpp"

#include <algorithm>
#include <array>
#include <set>

#include "kelto_browser_contract/network_policy.hpp"
#include "kelto_core/record.hpp"
#include "kelto_core/text.hpp"
#include "kelto_core/utf8.hpp"

namespace kelto::network_controls::requests {

namespace {

using Op = Matcher::Step::Op;

constexpr std::size_t kMaxPathMatcherBytes = 2048;
constexpr std::size_t kMaxValueMatcherBytes = 1024;
constexpr std::size_t kMaxTargetBytes = 8192;
constexpr std::size_t kMaxQueryPieces = 128;
constexpr std::size_t kMaxMethods = 16;
constexpr std::size_t kMaxMethodBytes = 32;
constexpr std::size_t kMaxPathPrefixes = 32;
constexpr std::size_t kMaxNames = 32;
constexpr std::size_t kMaxNameBytes = 128;
constexpr std::size_t kMaxValues = 16;

bool printable_ascii(std::string_view s) {
  return std::ranges::all_of(s, [](char c) { return c >= 0x20 && c <= 0x7E; });
}

template <class T>
bool distinct(const std::vector<T>& items) {
  std::set<T> seen(items.begin(), items.end());
  return seen.size() == items.size();
}

bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::ranges::equal(a, b, [](char x, char y) { return text::ascii_lower(x) == text::ascii_lower(y); });
}

std::vector<std::string_view> split(std::string_view s, char separator) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t end = s.find(separator, start);
    parts.push_back(s.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

Status pattern_body_valid(std::string_view body) {
  if (body.empty() || body.find_first_of("\\[]{}") != std::string_view::npos ||
      body.find("***") != std::string_view::npos) {
    return fail(kRequestInvalid);
  }
  for (auto segment : split(body, '/')) {
    if (segment.find("**") != std::string_view::npos && segment != "**") return fail(kRequestInvalid);
  }
  return ok();
}

std::vector<Matcher::Step> compile_pattern(std::string_view body) {
  std::vector<Matcher::Step> steps;
  const auto segments = split(body, '/');
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const bool last = i + 1 == segments.size();
    if (segments[i] == "**") {
      if (last) {
        steps.push_back({Op::any, 0});
      } else {
        // Takes the "/" that follows, so "/a/**/b" also matches "/a/b".
        steps.push_back({Op::dir_start, 0});
        steps.push_back({Op::dir_inside, 0});
      }
      continue;
    }
    for (char c : segments[i]) {
      steps.push_back({c == '?' ? Op::one : c == '*' ? Op::star : Op::byte, c});
    }
    if (!last) steps.push_back({Op::byte, '/'});
  }
  return steps;
}

// The set of live pattern positions, one bit each.
using Bits = std::vector<std::uint64_t>;

// dst |= (a & mask) << shift, for a shift of 0 to 2 positions.
void or_shifted(Bits& dst, const Bits& a, const Bits& mask, unsigned shift) {
  std::uint64_t carry = 0;
  for (std::size_t i = 0; i < dst.size(); ++i) {
    const std::uint64_t v = a[i] & mask[i];
    dst[i] |= (v << shift) | carry;
    carry = shift == 0 ? 0 : v >> (64 - shift);
  }
}

// Runs the pattern over the text as a set of live positions, a word of them
// at a time, so no input can make it backtrack: time is bounded by the text
// length times the pattern length over 64.
bool run_pattern(const std::vector<Matcher::Step>& steps, bool crosses_slash, std::string_view text) {
  const std::size_t words = (steps.size() + 3 + 63) / 64;
  Bits one(words), star(words), any(words), dir_start(words), dir_inside(words), skip(words);
  std::array<std::int16_t, 256> byte_mask;
  byte_mask.fill(-1);
  std::vector<Bits> bytes;
  auto set = [](Bits& bits, std::size_t i) { bits[i / 64] |= std::uint64_t{1} << (i % 64); };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    switch (steps[i].op) {
      case Op::byte: {
        auto& index = byte_mask[static_cast<unsigned char>(steps[i].byte)];
        if (index < 0) {
          index = static_cast<std::int16_t>(bytes.size());
          bytes.emplace_back(words);
        }
        set(bytes[static_cast<std::size_t>(index)], i);
        break;
      }
      case Op::one: set(one, i); break;
      case Op::star:
        set(star, i);
        set(skip, i);
        break;
      case Op::any:
        set(any, i);
        set(skip, i);
        break;
      case Op::dir_start: set(dir_start, i); break;
      case Op::dir_inside: set(dir_inside, i); break;
    }
  }
  // Positions that can be passed without taking a byte: "*" and a final
  // "**" move on by one, "**/" skips its two positions.
  auto close = [&](Bits& live) {
    Bits added(words);
    for (;;) {
      std::fill(added.begin(), added.end(), 0);
      or_shifted(added, live, skip, 1);
      or_shifted(added, live, dir_start, 2);
      bool grew = false;
      for (std::size_t i = 0; i < words; ++i) {
        grew = grew || (added[i] & ~live[i]) != 0;
        live[i] |= added[i];
      }
      if (!grew) return;
    }
  };
  Bits live(words), next(words);
  set(live, 0);
  close(live);
  for (char c : text) {
    std::fill(next.begin(), next.end(), 0);
    const bool slash = c == '/';
    if (auto index = byte_mask[static_cast<unsigned char>(c)]; index >= 0) {
      or_shifted(next, live, bytes[static_cast<std::size_t>(index)], 1);
    }
    if (crosses_slash || !slash) {
      or_shifted(next, live, one, 1);
      or_shifted(next, live, star, 0);
    }
    or_shifted(next, live, any, 0);
    or_shifted(next, live, dir_start, 1);
    or_shifted(next, live, dir_inside, 0);
    if (slash) {
      or_shifted(next, live, dir_start, 2);
      or_shifted(next, live, dir_inside, 1);
    }
    close(next);
    if (std::ranges::all_of(next, [](std::uint64_t w) { return w == 0; })) return false;
    live.swap(next);
  }
  return (live[steps.size() / 64] >> (steps.size() % 64)) & 1;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A path segment must not hide a dot segment, a separator or a control byte
// behind percent-encoding; a "+" in a path is literal, not a space.
bool segment_acceptable(std::string_view segment) {
  std::string escaped;
  escaped.reserve(segment.size());
  for (char c : segment) {
    if (c == '+') {
      escaped.append("%2B");
    } else {
      escaped.push_back(c);
    }
  }
  auto decoded = decode(escaped);
  if (!decoded || *decoded == "." || *decoded == "..") return false;
  return decoded->find_first_of("%/\\") == std::string::npos && text::printable(*decoded);
}

bool path_and_query_acceptable(std::string_view target, std::string_view& path, QueryMap& query) {
  if (target.size() > kMaxTargetBytes || target.find('#') != std::string_view::npos) return false;
  if (std::ranges::any_of(target, [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) return false;
  const std::size_t question = target.find('?');
  path = target.substr(0, question);
  const std::string_view query_text = question == std::string_view::npos ? std::string_view{} : target.substr(question + 1);
  if (path.empty() || path.front() != '/') return false;
  if (!std::ranges::all_of(split(path, '/'), segment_acceptable)) return false;
  auto parsed = parse_query(query_text);
  if (!parsed) return false;
  query = std::move(*parsed);
  return true;
}

bool any_matches(const std::vector<Matcher>& matchers, std::string_view text) {
  return std::ranges::any_of(matchers, [&](const Matcher& m) { return m.matches(text); });
}

bool rule_matches(const CompiledRule& rule, std::string_view method, std::string_view path, const QueryMap& query,
                  std::span<const HeaderField> headers) {
  if (std::ranges::find(rule.methods, method) == rule.methods.end()) return false;
  if (!any_matches(rule.paths, path)) return false;
  for (const auto& [name, matchers] : rule.query) {
    auto given = query.find(name);
    if (given == query.end()) return false;
    for (const auto& value : given->second) {
      if (!any_matches(matchers, value)) return false;
    }
  }
  for (const auto& [name, matchers] : rule.headers) {
    bool present = false;
    for (const auto& [field, value] : headers) {
      if (!ascii_equal_ignoring_case(field, name)) continue;
      present = true;
      if (!matchers.empty() && !any_matches(matchers, value)) return false;
    }
    if (!present) return false;
  }
  return true;
}

Result<std::vector<Matcher>> value_matchers(const std::vector<std::string>& values) {
  std::vector<Matcher> matchers;
  for (const auto& value : values) {
    auto matcher = Matcher::make(value, Matcher::Kind::value);
    if (!matcher) return std::unexpected(std::move(matcher).error());
    matchers.push_back(std::move(*matcher));
  }
  return matchers;
}

Status name_valid(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameBytes || !printable_ascii(name)) return fail(kRequestInvalid);
  return ok();
}

}  // namespace

// ---------------------------------------------------------------- helpers

bool text(std::string_view s, std::size_t max, bool allow_empty) {
  return s.size() <= max && (allow_empty || !s.empty()) && printable_ascii(s);
}

bool token(std::string_view s) {
  constexpr std::string_view kSymbols = "!#$%&'*+-.^_`|~";
  return !s.empty() && std::ranges::all_of(s, [&](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           kSymbols.find(c) != std::string_view::npos;
  });
}

std::optional<std::string> decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%') {
      const int hi = i + 1 < s.size() ? hex_digit(s[i + 1]) : -1;
      const int lo = i + 2 < s.size() ? hex_digit(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  if (!utf8::valid(out)) return std::nullopt;
  return out;
}

std::optional<QueryMap> parse_query(std::string_view query) {
  QueryMap map;
  if (query.empty()) return map;
  const auto pieces = split(query, '&');
  if (pieces.size() > kMaxQueryPieces) return std::nullopt;
  for (auto piece : pieces) {
    const std::size_t equals = piece.find('=');
    auto name = decode(piece.substr(0, equals));
    auto value = decode(equals == std::string_view::npos ? std::string_view{} : piece.substr(equals + 1));
    if (!name || !value) return std::nullopt;
    map[std::move(*name)].push_back(std::move(*value));
  }
  return map;
}

// ---------------------------------------------------------------- matchers

Result<Matcher> Matcher::make(std::string_view input, Kind kind) {
  const std::size_t limit = kind == Kind::path ? kMaxPathMatcherBytes : kMaxValueMatcherBytes;
  if (input.size() > limit || (kind == Kind::path && input.empty())) return fail(kRequestInvalid);
  if (!printable_ascii(input)) return fail(kRequestInvalid);
  Matcher matcher;
  matcher.kind_ = kind;
  std::string_view body = input;
  if (input.size() >= 8 && input.starts_with("pattern:")) {
    matcher.pattern_ = true;
    body.remove_prefix(8);
  } else if (input.starts_with("literal:")) {
    body.remove_prefix(8);
  }
  if (kind == Kind::path) {
    if (body.empty() || body.front() != '/') return fail(kRequestInvalid);
    const std::string_view refused = matcher.pattern_ ? "#\\" : "#\\?";
    if (body.find_first_of(refused) != std::string_view::npos) return fail(kRequestInvalid);
  }
  if (matcher.pattern_) {
    KELTO_TRY_STATUS(pattern_body_valid(body));
    matcher.steps_ = compile_pattern(body);
  } else {
    matcher.literal_ = std::string(body);
  }
  return matcher;
}

bool Matcher::matches(std::string_view s) const {
  if (pattern_) return run_pattern(steps_, kind_ == Kind::value, s);
  return kind_ == Kind::path ? s.starts_with(literal_) : s == literal_;
}

// ---------------------------------------------------------------- rules

Result<CompiledRule> compile(const NetworkRequestRule& rule) {
  if (rule.port == 0) return fail(kRequestInvalid);
  auto host = network_policy::canonical_host(rule.host);
  if (!host || *host != rule.host) return fail(kRequestInvalid);
  if (rule.methods.empty() || rule.methods.size() > kMaxMethods || rule.path_prefixes.empty() ||
      rule.path_prefixes.size() > kMaxPathPrefixes || rule.query.size() > kMaxNames ||
      rule.headers.size() > kMaxNames) {
    return fail(kRequestInvalid);
  }
  std::set<std::string_view> methods;
  for (const auto& method : rule.methods) {
    if (!text(method, kMaxMethodBytes, false) || !token(method) || text::ascii_upper(method) != method ||
        method == "CONNECT" || !methods.insert(method).second) {
      return fail(kRequestInvalid);
    }
  }
  if (!distinct(rule.path_prefixes)) return fail(kRequestInvalid);
  CompiledRule compiled;
  for (const auto& prefix : rule.path_prefixes) {
    auto matcher = Matcher::make(prefix, Matcher::Kind::path);
    if (!matcher) return std::unexpected(std::move(matcher).error());
    compiled.paths.push_back(std::move(*matcher));
  }
  for (const auto& [name, values] : rule.query) {
    KELTO_TRY_STATUS(name_valid(name));
    if (values.empty() || values.size() > kMaxValues || !distinct(values)) return fail(kRequestInvalid);
    auto matchers = value_matchers(values);
    if (!matchers) return std::unexpected(std::move(matchers).error());
    compiled.query.emplace(name, std::move(*matchers));
  }
  for (const auto& [name, values] : rule.headers) {
    KELTO_TRY_STATUS(name_valid(name));
    std::string lower(name);
    for (char& c : lower) c = text::ascii_lower(c);
    if (!token(name) || lower != name) return fail(kRequestInvalid);
    if (values.size() > kMaxValues || !distinct(values)) return fail(kRequestInvalid);
    auto matchers = value_matchers(values);
    if (!matchers) return std::unexpected(std::move(matchers).error());
    compiled.headers.emplace(name, std::move(*matchers));
  }
  compiled.host = rule.host;
  compiled.methods = rule.methods;
  compiled.port = rule.port;
  return compiled;
}

std::string rule_json(const NetworkRequestRule& rule) { return json::write(rule); }

Result<RequestPolicy> RequestPolicy::compile(const ManagedNetworkPolicy& policy) {
  KELTO_TRY_STATUS(validate(policy));
  RequestPolicy compiled;
  for (const auto& rule : policy.request_rules) {
    auto one = requests::compile(rule);
    if (!one) return std::unexpected(std::move(one).error());
    compiled.rules_.push_back(std::move(*one));
  }
  for (const auto& conjunct : policy.conjuncts) {
    auto inner = compile(conjunct);
    if (!inner) return std::unexpected(std::move(inner).error());
    compiled.conjuncts_.push_back(std::move(*inner));
  }
  compiled.mode_ = policy.request_mode;
  return compiled;
}

bool RequestPolicy::allows(std::string_view host, std::uint16_t port, std::string_view method,
                           std::string_view target, std::span<const HeaderField> headers) const {
  for (const auto& conjunct : conjuncts_) {
    if (!conjunct.allows(host, port, method, target, headers)) return false;
  }
  if (mode_ == RequestMode::read_only && method != "GET" && method != "HEAD" && method != "OPTIONS") return false;
  auto named = [&](const CompiledRule& rule) { return rule.host == host && rule.port == port; };
  if (std::ranges::none_of(rules_, named)) return true;
  std::string_view path;
  QueryMap query;
  if (!path_and_query_acceptable(target, path, query)) return false;
  return std::ranges::any_of(rules_, [&](const CompiledRule& rule) {
    return named(rule) && rule_matches(rule, method, path, query, headers);
  });
}

bool RequestPolicy::requires_inspection(std::string_view host, std::uint16_t port) const {
  if (mode_ == RequestMode::read_only) return true;
  if (std::ranges::any_of(conjuncts_, [&](const RequestPolicy& c) { return c.requires_inspection(host, port); })) {
    return true;
  }
  return std::ranges::any_of(rules_, [&](const CompiledRule& rule) { return rule.host == host && rule.port == port; });
}

Result<CredentialRequestScope> CredentialRequestScope::compile(std::string_view host, std::uint16_t port,
                                                               std::vector<std::string> methods,
                                                               std::vector<std::string> path_prefixes) {
  NetworkRequestRule rule;
  rule.host = std::string(host);
  rule.port = port;
  rule.methods = std::move(methods);
  rule.path_prefixes = std::move(path_prefixes);
  auto compiled = requests::compile(rule);
  if (!compiled) return std::unexpected(std::move(compiled).error());
  CredentialRequestScope scope;
  scope.policy_.rules_.push_back(std::move(*compiled));
  return scope;
}

}  // namespace kelto::network_controls::requests
