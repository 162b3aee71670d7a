#include "runtime/terminal/command_attestation/identity.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>

#include "kelto_core/secret.hpp"
#include "kelto_core/sha256.hpp"
#include "kelto_core/utf8.hpp"
#include "runtime/terminal/network_controls/requests.hpp"

namespace kelto::command_attestation::identity {
namespace {

constexpr char kRs = '\x1e';
constexpr char kUs = '\x1f';

auto refuse() { return fail(kUnavailable); }

bool ascii_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && ascii_space(text.back())) text.remove_suffix(1);
  return text;
}

bool blank(std::string_view text) { return trim(text).empty(); }

bool digit(char c) { return c >= '0' && c <= '9'; }

bool word_character(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || digit(c)) return true;
  return std::string_view("%+,-./:=@_").find(c) != std::string_view::npos;
}

// Command words that run another command line, a shell or a script, so the
// resolution of the word would not say what runs.
constexpr std::array<std::string_view, 18> kRefusedBaseNames = {
    ".",    "sh",   "env",   "ksh",   "zsh",    "bash",    "dash",    "doas",   "eval",
    "exec", "nice", "sudo",  "nohup", "xargs",  "source",  "builtin", "command", "timeout"};

// Control characters, including C1 controls, are refused; so is text that
// is not UTF-8, whose characters could not be told apart.
bool acceptable_characters(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    auto point = utf8::decode(text, at);
    if (!point) return false;
    auto value = point->value;
    if ((value < 0x20 && value != '\t') || (value >= 0x7f && value <= 0x9f)) return false;
    at += point->length;
  }
  return true;
}

std::string quote_word(std::string_view word) {
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

}  // namespace

// ---------------------------------------------------------------- stages

Status StageParser::finish_word() {
  if (!has_content) return ok();
  if (!redirect_pending) {
    if (words.size() >= kMaxWords) return refuse();
    words.push_back(std::move(word));
  }
  word.clear();
  has_content = false;
  quoted = false;
  digits_only = true;
  redirect_pending = false;
  return ok();
}

Status StageParser::finish_stage() {
  KELTO_TRY_STATUS(finish_word());
  if (redirect_pending || stages.size() >= kMaxStages) return refuse();
  Stage stage = std::exchange(words, {});
  if (stage.empty() || stage.front().empty()) return refuse();
  const std::string& command_word = stage.front();
  if (command_word.find('=') != std::string::npos) return refuse();
  auto slash = command_word.rfind('/');
  std::string_view base =
      slash == std::string::npos ? std::string_view(command_word) : std::string_view(command_word).substr(slash + 1);
  if (std::ranges::find(kRefusedBaseNames, base) != kRefusedBaseNames.end()) return refuse();
  stages.push_back(std::move(stage));
  return ok();
}

Result<std::vector<Stage>> parse_stages(std::string_view text) {
  if (text.size() > kMaxCommandBytes) return refuse();
  if (text.find_first_not_of(" \t") == std::string_view::npos) return refuse();
  if (!acceptable_characters(text)) return refuse();

  StageParser parser;
  bool after_semicolon = false;
  std::size_t i = 0;
  auto at = [&](std::size_t k) -> char { return k < text.size() ? text[k] : '\0'; };
  auto has = [&](std::size_t k) { return k < text.size(); };
  // A duplication ">&N" (after the "&" at `amp`): digits and then no word
  // character; it has no target word.
  auto duplication = [&](std::size_t amp) -> Result<std::size_t> {
    std::size_t k = amp + 1;
    while (has(k) && digit(text[k])) ++k;
    if (k == amp + 1) return refuse();
    if (has(k) && word_character(text[k])) return refuse();
    return k;
  };

  while (i < text.size()) {
    char c = text[i];
    if (c != ' ' && c != '\t' && c != ';') after_semicolon = false;
    switch (c) {
      case ' ':
      case '\t':
        KELTO_TRY_STATUS(parser.finish_word());
        ++i;
        break;
      case '\'':
      case '"': {
        auto close = text.find(c, i + 1);
        if (close == std::string_view::npos) return refuse();
        auto inner = text.substr(i + 1, close - i - 1);
        if (c == '"' && inner.find_first_of("!$\\`") != std::string_view::npos) return refuse();
        parser.word.append(inner);
        parser.has_content = true;
        parser.quoted = true;
        parser.digits_only = false;
        i = close + 1;
        break;
      }
      case '&':
        if (at(i + 1) != '&') return refuse();
        KELTO_TRY_STATUS(parser.finish_stage());
        i += 2;
        break;
      case ';':
        KELTO_TRY_STATUS(parser.finish_stage());
        after_semicolon = true;
        ++i;
        break;
      case '|':
        if (at(i + 1) == '&') return refuse();
        KELTO_TRY_STATUS(parser.finish_stage());
        i += at(i + 1) == '|' ? 2 : 1;
        break;
      case '<':
      case '>': {
        if (parser.redirect_pending) return refuse();
        if (parser.has_content && !parser.quoted && parser.digits_only) {
          // A descriptor number such as the 2 of "2>": not a word.
          parser.word.clear();
          parser.has_content = false;
          parser.digits_only = true;
        } else {
          KELTO_TRY_STATUS(parser.finish_word());
        }
        char n = at(i + 1);
        if (c == '<') {
          if (n == '&' || n == '<' || n == '>') return refuse();
          parser.redirect_pending = true;
          ++i;
        } else if (n == '|') {
          return refuse();
        } else if (n == '>') {
          char after = at(i + 2);
          if (after == '|') return refuse();
          if (after == '&') {
            i = KELTO_TRY(duplication(i + 2));
          } else {
            parser.redirect_pending = true;
            i += 2;
          }
        } else if (n == '&') {
          i = KELTO_TRY(duplication(i + 1));
        } else {
          parser.redirect_pending = true;
          ++i;
        }
        break;
      }
      default:
        if (c == '=' && !parser.has_content) return refuse();
        if (!word_character(c)) return refuse();
        parser.word += c;
        parser.has_content = true;
        parser.digits_only = parser.digits_only && digit(c);
        ++i;
        break;
    }
  }

  KELTO_TRY_STATUS(parser.finish_word());
  if (!parser.words.empty()) {
    KELTO_TRY_STATUS(parser.finish_stage());
  } else if (parser.redirect_pending || !after_semicolon || parser.stages.empty()) {
    return refuse();
  }
  return std::move(parser.stages);
}

// ---------------------------------------------------------------- probe

std::string record(std::string_view token, std::string_view label, std::span<const std::string> commands) {
  std::string out = "{ \\builtin printf '\\036";
  out.append(token).append(":").append(label).append("\\037'");
  for (const auto& command : commands) out.append("; ").append(command).append(" || \\builtin true");
  out.append("; \\builtin printf '\\036").append(token).append(".\\037'");
  out.append("; } 2>/dev/null");
  return out;
}

std::vector<std::string> probe_lines(bool zsh, std::string_view token, std::span<const Stage> stages,
                                     std::string_view completion) {
  std::vector<std::string> items;
  auto add = [&](std::string_view label, std::vector<std::string> commands) {
    items.push_back(record(token, label, commands));
  };
  add("pid", {R"(\builtin printf '%s' "$$")"});
  if (zsh) {
    add("options", {R"(\builtin printf '%s\n' "$-")", R"(\builtin setopt)"});
    add("traps", {R"(\builtin trap)"});
    add("functions", {R"(\builtin print -rn -- ${(k)functions})"});
    add("hooks", {R"(\builtin printf '%s' "${(j::)precmd_functions}${(j::)preexec_functions})"
                  R"(${(j::)chpwd_functions}${(j::)periodic_functions}${(j::)zshaddhistory_functions})"
                  R"(${(j::)zshexit_functions}${(j::)${(k)galiases}}${(j::)${(k)saliases}}")"});
  } else {
    add("options", {R"(\builtin printf '%s\n' "$-")", R"(\builtin shopt -p)", R"(\builtin set +o)"});
    add("traps", {R"(\builtin trap -p)"});
    add("functions", {R"(\builtin declare -F)"});
    add("hooks", {R"(\builtin printf '%s' "${PROMPT_COMMAND-}${PS0-}")"});
  }
  constexpr std::string_view kDump = R"( | \/usr/bin/od -An -v -tx1)";
  for (const auto& stage : stages) {
    auto word = quote_word(stage.front());
    if (zsh) {
      add("kind", {std::string(R"(\builtin whence -w -- )") + word});
      add("path", {std::string(R"(\builtin whence -p -- )") + word + std::string(kDump)});
    } else {
      add("kind", {std::string(R"(\builtin type -t -- )") + word});
      add("path", {std::string(R"(\builtin type -P -- )") + word + std::string(kDump)});
    }
  }
  add("environment", {std::string(R"(\/usr/bin/env -0)") + std::string(kDump)});
  items.emplace_back(completion);

  std::vector<std::string> lines;
  std::string line;
  for (const auto& item : items) {
    if (!line.empty() && line.size() + 2 + item.size() <= kMaxLineBytes) {
      line.append("; ").append(item);
      continue;
    }
    if (!line.empty()) lines.push_back(std::move(line) + '\n');
    line = item;
  }
  if (!line.empty()) lines.push_back(std::move(line) + '\n');
  return lines;
}

// ---------------------------------------------------------------- report

SectionIterator::SectionIterator(std::string_view report, std::string_view token) : rest_(report) {
  start_.push_back(kRs);
  start_.append(token).push_back(':');
  end_.push_back(kRs);
  end_.append(token).push_back('.');
  end_.push_back(kUs);
}

Result<std::optional<SectionIterator::Section>> SectionIterator::next() {
  auto start = rest_.find(start_);
  if (start == std::string_view::npos) {
    rest_ = {};
    return std::optional<Section>{};
  }
  auto label_at = start + start_.size();
  auto us = rest_.find(kUs, label_at);
  if (us == std::string_view::npos) return refuse();
  auto end = rest_.find(end_, us + 1);
  if (end == std::string_view::npos) return refuse();
  Section section{rest_.substr(label_at, us - label_at), rest_.substr(us + 1, end - us - 1)};
  if (section.body.find(start_) != std::string_view::npos) return refuse();
  rest_ = rest_.substr(end + end_.size());
  return std::optional<Section>{section};
}

Result<std::string_view> SectionIterator::next_field(std::string_view label) {
  auto section = KELTO_TRY(next());
  if (!section || section->label != label) return refuse();
  return section->body;
}

Result<bool> SectionIterator::at_end() {
  auto section = KELTO_TRY(next());
  return !section.has_value();
}

Result<std::string> decode_hexadecimal(std::string_view text) {
  std::string digits;
  digits.reserve(text.size());
  for (char c : text) {
    if (!ascii_space(c)) digits += c;
  }
  if (digits.size() % 2 != 0) return refuse();
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(digits.size() / 2);
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    int high = nibble(digits[i]);
    int low = nibble(digits[i + 1]);
    if (high < 0 || low < 0) return refuse();
    out += static_cast<char>(high * 16 + low);
  }
  return out;
}

Result<std::string> single_line(std::string_view bytes) {
  auto text = trim(bytes);
  if (!utf8::valid(text) || text.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos) {
    return refuse();
  }
  return std::string(text);
}

Result<Resolution> resolution(bool zsh, std::string_view word, std::string_view kind_body,
                              std::string_view path_body) {
  auto kind = KELTO_TRY(single_line(kind_body));
  bool executable = false;
  if (zsh) {
    std::string_view rest = kind;
    if (!rest.starts_with(word) || !rest.substr(word.size()).starts_with(": ")) return refuse();
    rest.remove_prefix(word.size() + 2);
    if (rest == "command" || rest == "hashed") {
      executable = true;
    } else if (rest != "builtin") {
      return refuse();
    }
  } else if (kind == "file") {
    executable = true;
  } else if (kind != "builtin") {
    return refuse();
  }
  if (!executable) return Resolution{};
  auto path = KELTO_TRY(single_line(KELTO_TRY(decode_hexadecimal(path_body))));
  // A file the shell would run must have a path; an empty answer says
  // nothing about what runs.
  if (path.empty()) return refuse();
  return Resolution{std::move(path)};
}

Result<ShellReport> parse_report(bool zsh, std::string_view report, std::string_view token,
                                 std::span<const Stage> stages) {
  SectionIterator sections(report, token);
  ShellReport out;

  auto pid_text = trim(KELTO_TRY(sections.next_field("pid")));
  if (pid_text.empty() || !std::ranges::all_of(pid_text, digit)) return refuse();
  auto [end, error] = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), out.pid);
  if (error != std::errc{} || end != pid_text.data() + pid_text.size() || out.pid < 2) return refuse();

  auto options = KELTO_TRY(sections.next_field("options"));
  out.options.reserve(options.size());
  for (char c : options) {
    if (c != '\r') out.options += c;
  }

  // Only signals set to be ignored: a trap with an action runs code the
  // probe cannot see.
  std::string_view traps = KELTO_TRY(sections.next_field("traps"));
  while (!traps.empty()) {
    auto newline = traps.find('\n');
    auto line = trim(traps.substr(0, newline));
    traps = newline == std::string_view::npos ? std::string_view{} : traps.substr(newline + 1);
    if (line.empty()) continue;
    if (line.size() <= 10 || !line.starts_with("trap -- '' ")) return refuse();
  }
  if (!blank(KELTO_TRY(sections.next_field("functions")))) return refuse();
  if (!blank(KELTO_TRY(sections.next_field("hooks")))) return refuse();

  for (const auto& stage : stages) {
    auto kind = KELTO_TRY(sections.next_field("kind"));
    auto path = KELTO_TRY(sections.next_field("path"));
    out.resolutions.push_back(KELTO_TRY(resolution(zsh, stage.front(), kind, path)));
  }
  out.environment = KELTO_TRY(decode_hexadecimal(KELTO_TRY(sections.next_field("environment"))));
  if (!KELTO_TRY(sections.at_end())) return refuse();
  return out;
}

std::string executable_path(std::string_view path, std::string_view working_directory) {
  std::string joined;
  if (!path.starts_with('/')) {
    joined.append(working_directory).push_back('/');
  }
  joined.append(path);
  std::string out;
  std::string_view rest = joined;
  while (!rest.empty()) {
    auto slash = rest.find('/');
    auto part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    out.append("/").append(part);
  }
  return out.empty() ? std::string("/") : out;
}

// ---------------------------------------------------------------- environment

Result<EnvironmentIdentity> environment_identity_with_user(std::string_view environment,
                                                           std::optional<std::string_view> temporary_root,
                                                           std::optional<std::string_view> proxy_url,
                                                           const UserEnvironmentIdentity* user) {
  EnvironmentIdentity out;
  while (!environment.empty()) {
    auto zero = environment.find('\0');
    auto entry = environment.substr(0, zero);
    environment = zero == std::string_view::npos ? std::string_view{} : environment.substr(zero + 1);
    if (entry.empty()) continue;
    auto equals = entry.find('=');
    if (equals == std::string_view::npos || equals == 0) return refuse();
    auto name = entry.substr(0, equals);
    auto value = entry.substr(equals + 1);
    if (name == "_" || name == "PWD" || name == "OLDPWD") continue;
    if (user && user->chat_id && name == "KELTO_CHAT_ID" && value == *user->chat_id) continue;

    std::optional<std::string> replaced;
    if (user && !user->secret_markers.empty() && !value.empty()) {
      auto digest = sha256_hex(value);
      if (!digest) return refuse();
      for (const auto& marker : user->secret_markers) {
        if (constant_time_equal(*digest, marker.value_sha256)) {
          replaced = marker.text;
          break;
        }
      }
    }
    if (!replaced && proxy_url && value == *proxy_url) replaced = std::string(kProxyPlaceholder);
    if (!replaced && temporary_root && !temporary_root->empty() && value.starts_with(*temporary_root)) {
      auto below = value.substr(temporary_root->size());
      if (below.size() >= 2 && below[0] == '/' && below[1] != '/') {
        below.remove_prefix(1);
        auto slash = below.find('/');
        replaced = std::string(kSessionPlaceholder);
        if (slash != std::string_view::npos) replaced->append(below.substr(slash + 1));
      }
    }
    out.emplace_back(std::string(name), replaced ? std::move(*replaced) : std::string(value));
  }
  std::ranges::sort(out);
  for (std::size_t i = 1; i < out.size(); ++i) {
    if (out[i - 1].first == out[i].first) return refuse();
  }
  return out;
}

// ---------------------------------------------------------------- fingerprint

void DigestWriter::field(std::string_view text) {
  count(text.size());
  bytes(text);
}

void DigestWriter::count(std::uint64_t n) {
  std::array<char, 8> be{};
  for (int i = 7; i >= 0; --i) {
    be[static_cast<std::size_t>(i)] = static_cast<char>(n & 0xff);
    n >>= 8;
  }
  bytes({be.data(), be.size()});
}

void DigestWriter::byte(std::uint8_t value) {
  char c = static_cast<char>(value);
  bytes({&c, 1});
}

namespace {

class ShaWriter final : public DigestWriter {
 public:
  void bytes(std::string_view raw) override { sha_.update(raw); }
  Result<std::string> finish() {
    auto digest = sha_.finish();
    if (!digest) return refuse();
    return std::move(*digest);
  }

 private:
  Sha256 sha_;
};

std::string_view raw(const Digest32& digest) {
  return {reinterpret_cast<const char*>(digest.data()), digest.size()};
}

Result<std::string> file_access_digest(const ControlsMaterial::FileAccess& access) {
  ShaWriter digest;
  digest.bytes(std::string_view("kelto-file-access-binding-v1\0", 29));
  for (const auto& rule : access.rules) {
    digest.field(rule.path);
    digest.byte(static_cast<std::uint8_t>(rule.access));
  }
  digest.flag(access.binding.has_value());
  if (access.binding) {
    digest.bytes(raw(access.binding->semantic_fingerprint));
    for (const auto& entry : access.binding->entries) {
      digest.field(entry.path);
      digest.byte(static_cast<std::uint8_t>(entry.access));
    }
  }
  auto hex = KELTO_TRY(digest.finish());
  auto bytes = from_hex(hex);
  if (!bytes) return refuse();
  return std::move(*bytes);
}

}  // namespace

void fingerprint_network(DigestWriter& digest, const runtime_control::ManagedNetworkPolicy& policy) {
  digest.byte(static_cast<std::uint8_t>(policy.default_decision));
  std::vector<const runtime_control::NetworkDestinationRule*> rules;
  for (const auto& rule : policy.destinations) rules.push_back(&rule);
  std::ranges::stable_sort(rules, [](const auto* a, const auto* b) {
    return std::tie(a->host, a->port) < std::tie(b->host, b->port);
  });
  digest.count(rules.size());
  for (const auto* rule : rules) {
    digest.field(rule->host);
    digest.byte(static_cast<std::uint8_t>(rule->port >> 8));
    digest.byte(static_cast<std::uint8_t>(rule->port & 0xff));
    digest.byte(static_cast<std::uint8_t>(rule->decision));
    digest.flag(rule->private_address);
  }
  if (policy.request_mode != runtime_control::RequestMode::all || !policy.request_rules.empty()) {
    digest.field("request-policy-v1");
    digest.byte(static_cast<std::uint8_t>(policy.request_mode));
    digest.count(policy.request_rules.size());
    for (const auto& rule : policy.request_rules) digest.field(network_controls::requests::rule_json(rule));
  }
  if (!policy.conjuncts.empty()) {
    digest.field("network-conjunction-v1");
    digest.count(policy.conjuncts.size());
    for (const auto& conjunct : policy.conjuncts) fingerprint_network(digest, conjunct);
  }
}

Result<std::string> fingerprint(const IdentityMaterial& m) {
  ShaWriter digest;
  digest.field(kFingerprintDomain);
  digest.field(m.command);
  digest.count(m.stages.size());
  for (std::size_t i = 0; i < m.stages.size() && i < m.executables.size(); ++i) {
    digest.count(m.stages[i].size());
    for (const auto& word : m.stages[i]) digest.field(word);
    if (m.executables[i]) {
      digest.field("executable");
      digest.field(executable_path(*m.executables[i], m.directory));
    } else {
      digest.field("builtin");
    }
  }
  digest.field(m.shell_path);
  digest.field(m.options);
  digest.field(m.directory);
  digest.count(m.environment.size());
  for (const auto& [name, value] : m.environment) {
    digest.field(name);
    digest.field(value);
  }
  digest.field(m.trusted_project_binding);
  digest.field(m.effective_policy_digest);
  digest.flag(m.tty);
  digest.flag(m.login);
  digest.flag(m.deny_network);
  digest.byte(static_cast<std::uint8_t>(m.boundary));
  for (const auto& root : {m.sandbox_root, m.workspace_root}) {
    digest.flag(root.has_value());
    if (root) digest.field(*root);
  }
  digest.flag(m.controls != nullptr);
  if (m.controls) {
    const auto& c = *m.controls;
    digest.flag(c.read_binding.has_value());
    if (c.read_binding) digest.field(raw(*c.read_binding));
    digest.flag(c.read_only);
    digest.flag(c.deny_network);
    digest.flag(c.read_roots.has_value());
    digest.count(c.read_roots ? c.read_roots->size() : 0);
    if (c.read_roots) {
      for (const auto& root : *c.read_roots) digest.field(root);
    }
    digest.count(c.denied_reads.size());
    for (const auto& path : c.denied_reads) digest.field(path);
    if (!c.temporary_grants.empty()) {
      digest.field("temporary-reach-v1");
      digest.count(c.temporary_grants.size());
      for (const auto& grant : c.temporary_grants) digest.field(grant);
    }
    if (c.file_access) {
      digest.field("file-access-v1");
      digest.field(KELTO_TRY(file_access_digest(*c.file_access)));
    }
  }
  digest.flag(m.policy != nullptr);
  if (m.policy) fingerprint_network(digest, *m.policy);
  return digest.finish();
}

}  // namespace kelto::command_attestation::identity
