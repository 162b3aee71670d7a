#include "main/commands/startup_diagnostics_commands.hpp"

#include <sys/stat.h>

#include "kelto_core/utf8.hpp"
#include "main/integration/preference_file.hpp"

namespace kelto::startup_diagnostics_commands {

namespace {

bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size();) {
    if (auto cp = utf8::decode(bytes, i)) {
      out.append(bytes.substr(i, cp->length));
      i += cp->length;
    } else {
      out += "\xef\xbf\xbd";
      ++i;
    }
  }
  return out;
}

std::optional<std::string> app_version(std::string_view version) {
  if (version.empty() || version.size() > 64 || !ascii_digit(version[0])) return std::nullopt;
  for (char c : version) {
    bool ok = ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-';
    if (!ok) return std::nullopt;
  }
  return std::string(version);
}

std::optional<std::string> reduce_os_version(const std::optional<std::string>& raw) {
  if (!raw || raw->empty() || raw->size() > 64) return std::nullopt;
  std::string text = *raw;
  while (!text.empty() && text.back() == '\0') text.pop_back();
  if (!utf8::valid(text)) return std::nullopt;
  std::string out;
  std::size_t pieces = 0;
  std::size_t at = 0;
  while (pieces < 4 && at <= text.size()) {
    std::size_t dot = text.find('.', at);
    std::string_view piece = std::string_view(text).substr(at, dot == std::string::npos ? std::string::npos : dot - at);
    std::size_t digits = 0;
    while (digits < piece.size() && ascii_digit(piece[digits])) ++digits;
    if (digits == 0 || digits > 6) break;
    if (!out.empty()) out += ".";
    out.append(piece.substr(0, digits));
    ++pieces;
    if (digits < piece.size() || dot == std::string::npos) break;
    at = dot + 1;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::string> query_os_product_version() {
  auto bytes = preference_file::read_bounded("/etc/os-release");
  if (!bytes) return std::nullopt;
  std::size_t at = 0;
  while (at < bytes->size()) {
    std::size_t end = bytes->find('\n', at);
    if (end == std::string::npos) end = bytes->size();
    std::string_view line = std::string_view(*bytes).substr(at, end - at);
    if (line.starts_with("VERSION_ID=")) {
      std::string value(line.substr(11));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      return value;
    }
    at = end + 1;
  }
  return std::nullopt;
}

Result<CopyDiagnosticsFacts> copy_diagnostics_facts(std::string_view label, const FactsInput& input) {
  if (label != "main") return fail("diagnostics_unauthorized_window");
  CopyDiagnosticsFacts facts;
  facts.app_version = app_version(input.version);
  auto exact = [&](std::string_view name) -> std::optional<std::string_view> {
    if (input.env == nullptr) return std::nullopt;
    return input.env->get(name);
  };
  auto channel = exact("KELTO_DESKTOP_RELEASE_CHANNEL");
  facts.channel = channel && (*channel == "stable" || *channel == "beta" || *channel == "internal")
                      ? std::string(*channel)
                      : "unavailable";
  facts.os_family = "macos";
  facts.os_version = reduce_os_version(input.os_product_version);
  facts.architecture = "aarch64";
  facts.launch_mode = input.development ? "source" : "packaged";
  if (input.development) {
    facts.installation = "source_checkout";
  } else {
    auto distribution = exact("KELTO_DESKTOP_DISTRIBUTION");
    facts.installation = distribution && (*distribution == "store" || *distribution == "direct")
                             ? std::string(*distribution)
                             : "unavailable";
  }
  if (input.diagnostics != nullptr &&
      startup_diagnostics::normalize_attempt(input.diagnostics->attempt) != "unavailable") {
    facts.attempt = input.diagnostics->attempt;
  }
  return facts;
}

Result<OpenLogsAnswer> open_logs_folder(std::string_view label,
                                        const startup_diagnostics::StartupDiagnostics* diagnostics,
                                        const OpenFolder& open_folder) {
  if (label != "main") return fail("diagnostics_unauthorized_window");
  if (diagnostics == nullptr || !diagnostics->log_path) return OpenLogsAnswer{};
  auto folder = diagnostics->log_path->parent_path();
  if (folder.empty()) return OpenLogsAnswer{};
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && open_folder && open_folder(folder)) {
    return OpenLogsAnswer{true, std::nullopt};
  }
  return OpenLogsAnswer{false, lossy_utf8(folder.native())};
}

}  // namespace kelto::startup_diagnostics_commands
