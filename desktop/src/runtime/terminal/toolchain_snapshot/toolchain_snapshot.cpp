#include "runtime/terminal/toolchain_snapshot/toolchain_snapshot.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <system_error>

#include "kelto_core/record.hpp"
#include "kelto_core/text.hpp"
#include "kelto_core/utf8.hpp"
#include "runtime/terminal/sandbox/boundary.hpp"

namespace kelto::toolchain_snapshot {

namespace fs = std::filesystem;

std::atomic<std::uint64_t> GENERATION{0};

namespace {

// A lower-case copy that is wiped when the test is done with it.
class LowerCopy {
 public:
  explicit LowerCopy(std::string_view text) : text_(text) {
    for (auto& c : text_) c = text::ascii_lower(c);
  }
  LowerCopy(const LowerCopy&) = delete;
  LowerCopy& operator=(const LowerCopy&) = delete;
  ~LowerCopy() { secure_wipe(text_); }
  [[nodiscard]] bool has(std::string_view part) const { return text_.find(part) != std::string::npos; }

 private:
  std::string text_;
};

bool unicode_space(std::uint32_t c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Code points of valid UTF-8 text, nothing when the text is not valid.
std::optional<std::vector<std::uint32_t>> code_points(std::string_view text) {
  std::vector<std::uint32_t> out;
  for (std::size_t at = 0; at < text.size();) {
    auto point = utf8::decode(text, at);
    if (!point) return std::nullopt;
    out.push_back(point->value);
    at += point->length;
  }
  return out;
}

bool surrounded_by_space(const std::vector<std::uint32_t>& points) {
  return !points.empty() && (unicode_space(points.front()) || unicode_space(points.back()));
}

// The rules of a folder a person may put on an agent's PATH. They are the
// user environment's folder rules; this copy serves until that module is
// shared with the capture.
bool folder_text_valid(std::string_view folder) {
  if (folder.empty() || folder.size() > kMaxFolderBytes) return false;
  const auto points = code_points(folder);
  if (!points || surrounded_by_space(*points)) return false;
  for (const auto c : *points) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
    if ((c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069)) return false;
    if (c == ';' || c == ':') return false;
  }
  if (points->size() > 1 && (folder.starts_with("//") || folder.starts_with("\\\\"))) return false;
  if (folder.front() != '/') return false;
  std::size_t start = 0;
  while (start <= folder.size()) {
    const auto end = folder.find_first_of("/\\", start);
    const auto segment = folder.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (segment == "." || segment == "..") return false;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return true;
}

// Names the agent shell's own setup owns; the user environment's list, kept
// here until that module is shared with the capture.
bool reserved_name(std::string_view name) {
  static constexpr std::string_view kReserved[] = {
      "PATH",     "PATHEXT",  "CDPATH",          "PSMODULEPATH",   "HOME",      "USERPROFILE", "HOMEDRIVE",
      "HOMEPATH", "APPDATA",  "LOCALAPPDATA",    "TMPDIR",         "TMP",       "TEMP",        "SHELL",
      "ENV",      "BASH_ENV", "ZDOTDIR",         "PROMPT_COMMAND", "PS1",       "PS2",         "PS4",
      "PROMPT",   "SHELLOPTS", "BASHOPTS",       "IFS",            "HISTFILE",  "TERM",        "COLORTERM",
      "LANG",     "LC_ALL",   "TZ",              "PAGER",          "GIT_PAGER", "GH_PAGER",    "MANPAGER",
      "LESSOPEN", "LESSCLOSE", "LESSKEY",        "RIPGREP_CONFIG_PATH", "GREP_OPTIONS", "XDG_CONFIG_HOME",
      "GCONV_PATH", "SYSTEMROOT", "WINDIR",      "COMSPEC"};
  static constexpr std::string_view kGitIdentity[] = {"GIT_AUTHOR_NAME", "GIT_AUTHOR_EMAIL", "GIT_COMMITTER_NAME",
                                                      "GIT_COMMITTER_EMAIL"};
  const std::string upper = text::ascii_upper(name);
  if (std::ranges::find(kReserved, upper) != std::end(kReserved)) return true;
  if (std::ranges::find(kGitIdentity, upper) != std::end(kGitIdentity)) return false;
  return upper.starts_with("KELTO_") || upper.starts_with("LD_") || upper.starts_with("DYLD_") ||
         upper.starts_with("GIT_");
}

bool name_shape(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameBytes) return false;
  const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (!letter(name.front()) && name.front() != '_') return false;
  return std::ranges::all_of(name, [&](char c) { return letter(c) || (c >= '0' && c <= '9') || c == '_'; });
}

bool allowed_name(std::string_view name, const std::vector<std::string>& include_names) {
  return std::ranges::find(kDefaultNames, name) != std::end(kDefaultNames) ||
         std::ranges::find(include_names, name) != include_names.end();
}

std::optional<fs::path> canonical_folder(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_directory(path, ec) || ec) return std::nullopt;
  auto canonical = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return canonical;
}

bool inside_private_root(const fs::path& element, const fs::path& canonical, const std::vector<fs::path>& roots) {
  for (const auto& root : roots) {
    if (command_boundary::path_inside(element, root)) return true;
    std::error_code ec;
    auto root_canonical = fs::canonical(root, ec);
    if (command_boundary::path_inside(canonical, ec ? root : root_canonical)) return true;
  }
  return false;
}

std::vector<std::string> path_entries(std::string_view path, const std::vector<fs::path>& private_roots) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (out.size() < kMaxPathEntries && start <= path.size()) {
    const auto end = path.find(':', start);
    const auto element = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    start = end == std::string_view::npos ? path.size() + 1 : end + 1;
    if (element.empty() || element.size() > kMaxFolderBytes) continue;
    const auto points = code_points(element);
    if (!points || surrounded_by_space(*points) || element.front() != '/') continue;
    if (credential_value(element)) continue;
    const fs::path as_given(element);
    const auto canonical = canonical_folder(as_given);
    if (!canonical || inside_private_root(as_given, *canonical, private_roots)) continue;
    auto text = wire_folder(canonical->native());
    if (!text) continue;
    if (std::ranges::find(out, *text) == out.end()) out.push_back(std::move(*text));
  }
  return out;
}

}  // namespace

bool secret_name(std::string_view name) {
  static constexpr std::string_view kParts[] = {"SECRET",     "PASSWORD",    "TOKEN",      "API_KEY",
                                                "APIKEY",     "ACCESS_KEY",  "PRIVATE_KEY", "CREDENTIAL",
                                                "AUTHORIZATION"};
  std::string upper = text::ascii_upper(name);
  bool secret = upper.ends_with("AUTH") ||
                std::ranges::any_of(kParts, [&](std::string_view part) { return upper.contains(part); });
  secure_wipe(upper);
  return secret;
}

bool credential_value(std::string_view text) {
  // Token prefixes of hosted model services, code hosts, a chat service,
  // cloud providers and a payment service, compared in lower case.
  static constexpr std::string_view kTokenPrefixes[] = {
      "sk-",  "ghp_", "gho_", "ghu_", "ghs_", "ghr_", "github_pat_", "glpat-",
      "xoxb-", "xoxa-", "xoxp-", "akia", "aiza", "sk_live_", "rk_live_"};
  static constexpr std::string_view kAssignments[] = {"token=",   "password=", "secret=", "api_key=",
                                                      "api-key=", "authorization:", "bearer "};
  const auto points = code_points(text);
  if (!points) {
    // Not text at all: nothing a snapshot may carry.
    return true;
  }
  if (std::ranges::any_of(*points, [](std::uint32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); })) {
    return true;
  }
  const LowerCopy lower(text);
  if (lower.has("private key")) return true;
  if (std::ranges::any_of(kTokenPrefixes, [&](std::string_view p) { return lower.has(p); })) return true;
  if (std::ranges::any_of(kAssignments, [&](std::string_view p) { return lower.has(p); })) return true;
  return text.contains("://") && text.contains('@');
}

std::optional<std::string> wire_folder(std::string_view folder) {
  if (!folder_text_valid(folder)) return std::nullopt;
  return std::string(folder);
}

Result<CapturedEnvironment> parse_environment(std::string_view bytes) {
  if (bytes.size() > kMaxOutputBytes) return fail(kCaptureTooLarge);
  CapturedEnvironment out;
  std::size_t start = 0;
  while (start < bytes.size()) {
    auto end = bytes.find('\0', start);
    if (end == std::string_view::npos) end = bytes.size();
    const auto record = bytes.substr(start, end - start);
    start = end + 1;
    if (record.empty()) continue;
    const auto equals = record.find('=');
    if (equals == std::string_view::npos || !utf8::valid(record)) return fail(kCaptureInvalid);
    const auto name = record.substr(0, equals);
    const auto value = record.substr(equals + 1);
    if (name.size() > kMaxNameBytes || value.size() > kMaxOutputBytes) return fail(kCaptureInvalid);
    if (!out.try_emplace(std::string(name), value).second) return fail(kCaptureInvalid);
  }
  return out;
}

Status validate_include_names(const std::vector<std::string>& names) {
  if (names.size() > kMaxIncludeNames) return fail(kRequestInvalid);
  std::set<std::string> seen;
  for (const auto& name : names) {
    if (!name_shape(name) || reserved_name(name) || secret_name(name)) return fail(kRequestInvalid);
    if (!seen.insert(text::ascii_upper(name)).second) return fail(kRequestInvalid);
  }
  return ok();
}

std::string capture_script(std::string_view nonce) {
  std::string script = "printf '\\036KELTO_TOOLCHAIN_";
  script += nonce;
  script += "\\037'; /usr/bin/env -0; printf '\\036KELTO_TOOLCHAIN_END_";
  script += nonce;
  script += "\\037'";
  return script;
}

Result<std::string_view> between_markers(std::string_view output, std::string_view nonce) {
  const std::string begin = "\x1eKELTO_TOOLCHAIN_" + std::string(nonce) + "\x1f";
  const std::string end = "\x1eKELTO_TOOLCHAIN_END_" + std::string(nonce) + "\x1f";
  const auto at = output.find(begin);
  if (at == std::string_view::npos) return fail(kCaptureInvalid);
  const auto from = at + begin.size();
  const auto to = output.find(end, from);
  if (to == std::string_view::npos) return fail(kCaptureInvalid);
  return output.substr(from, to - from);
}

Result<ToolchainSnapshot> snapshot_from(CapturedEnvironment captured, const std::vector<std::string>& include_names,
                                        const std::vector<fs::path>& private_roots) {
  ToolchainSnapshot snapshot;
  if (const auto path = captured.find("PATH"); path != captured.end()) {
    snapshot.path_entries = path_entries(path->second.reveal(), private_roots);
  }
  for (const auto& [name, value] : captured) {
    if (!allowed_name(name, include_names) || secret_name(name)) continue;
    if (value.size() > kMaxValueBytes || credential_value(value.reveal())) continue;
    snapshot.variables.emplace(name, std::string(value.reveal()));
  }
  snapshot.generation = GENERATION.fetch_add(1) + 1;
  std::string written = json::write(snapshot);
  const bool too_large = written.size() > kMaxSnapshotBytes;
  secure_wipe(written);
  if (too_large) {
    for (auto& entry : snapshot.path_entries) secure_wipe(entry);
    for (auto& [name, value] : snapshot.variables) secure_wipe(value);
    return fail(kCaptureTooLarge);
  }
  return snapshot;
}

}  // namespace kelto::toolchain_snapshot
