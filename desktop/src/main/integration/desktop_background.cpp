#include "main/integration/desktop_background.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "kelto_core/utf8.hpp"
#include "kelto_platform/private_folder.hpp"
#include "main/integration/child_process.hpp"
#include "main/context/app_context.hpp"
#include "main/integration/preference_file.hpp"

namespace kelto::desktop_background {

namespace {

std::atomic<bool> g_keep_running{false};
std::atomic<std::uint64_t> g_temp_sequence{0};

constexpr std::string_view kDisabledKey = "<key>Disabled</key>";

std::string trimmed(std::string_view text) {
  auto t = trim_unicode_whitespace(text);
  return t ? *t : std::string(text);
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
}

std::string escape_xml(std::string_view text) {
  std::string out(text);
  replace_all(out, "&", "&amp;");
  replace_all(out, "<", "&lt;");
  replace_all(out, ">", "&gt;");
  replace_all(out, "\"", "&quot;");
  replace_all(out, "'", "&apos;");
  return out;
}

std::string unescape_xml(std::string_view text) {
  std::string out(text);
  replace_all(out, "&lt;", "<");
  replace_all(out, "&gt;", ">");
  replace_all(out, "&quot;", "\"");
  replace_all(out, "&apos;", "'");
  replace_all(out, "&amp;", "&");
  return out;
}

std::string user_domain(const LoginSystem& system) { return "gui/" + std::to_string(system.uid); }

// The recognised bundle and Disabled value of a present, owned file.
struct OwnedEntry {
  std::string bundle;
  bool disabled = false;
};

Result<OwnedEntry> owned(std::string_view bytes) {
  if (!utf8::valid(bytes)) return fail("desktop_login_entry_not_owned");
  auto bundle = launch_agent_bundle(bytes);
  if (!bundle) return fail("desktop_login_entry_not_owned");
  auto disabled = KELTO_TRY(launch_agent_disabled(bytes));
  return OwnedEntry{*bundle, disabled};
}

// Paths compared component by component: repeated separators, "." parts
// and a trailing separator make no difference.
bool same_components(const std::filesystem::path& a, const std::filesystem::path& b) {
  auto parts = [](const std::filesystem::path& p) {
    std::vector<std::string> out;
    for (const auto& c : p) {
      if (c.empty() || c == ".") continue;
      out.push_back(c.string());
    }
    return out;
  };
  return parts(a) == parts(b);
}

}  // namespace

bool keep_running_on_close() { return g_keep_running.load(std::memory_order_acquire); }

std::filesystem::path preferences_path(const std::filesystem::path& root) {
  return root / "desktop" / "background.json";
}

bool read_keep_running(const std::filesystem::path& path) {
  bool value = false;
  if (auto bytes = preference_file::read_bounded(path)) {
    auto stored = json::read_text<StoredPreferences>(*bytes);
    value = stored && stored->version == 1 && stored->keep_running_on_close;
  }
  g_keep_running.store(value, std::memory_order_seq_cst);
  return value;
}

Status write_private_atomic(const std::filesystem::path& path, std::string_view bytes) {
  auto folder = path.parent_path();
  if (folder.empty() || !path.has_filename()) return fail("desktop_background_unavailable");
  if (!platform::PrivateFolder::create_missing(folder)) return fail("desktop_background_unavailable");
  if (!preference_file::write_private(path, bytes, ".kelto-background.", g_temp_sequence)) {
    return fail("desktop_background_unavailable");
  }
  return ok();
}

Status write_keep_running(const std::filesystem::path& path, bool value) {
  json::Object file;
  file.push_back(json::Member{"version", json::Value(1)});
  file.push_back(json::Member{"keepRunningOnClose", json::Value(value)});
  auto text = preference_file::pretty(json::Value(std::move(file))) + "\n";
  KELTO_TRY_STATUS(write_private_atomic(path, text));
  g_keep_running.store(value, std::memory_order_seq_cst);
  return ok();
}

LoginSystem LoginSystem::from_process(const Environment& env) {
  LoginSystem system;
  if (auto home = env.get("HOME")) system.home = std::string(*home);
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) system.executable = exe;
  system.uid = ::getuid();
  system.env = child_process::helper_environment(env);
  return system;
}

std::string label() { return std::string(app_context::bundle_identifier()) + ".login"; }

std::filesystem::path launch_agent_path(std::string_view home) {
  return std::filesystem::path(home) / "Library" / "LaunchAgents" / (label() + ".plist");
}

Result<std::string> launch_agent_plist(const std::filesystem::path& app_bundle) {
  const std::string& path = app_bundle.native();
  if (path.empty() || !utf8::valid(path) || path.find('\0') != std::string::npos ||
      path.find('\n') != std::string::npos || path.find('\r') != std::string::npos ||
      !path.ends_with(".app")) {
    return fail("desktop_background_unavailable");
  }
  std::string out;
  out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  out += "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";
  out += "<plist version=\"1.0\">\n";
  out += "<dict>\n";
  out += "  <key>Label</key>\n";
  out += "  <string>" + label() + "</string>\n";
  out += "  <key>ProgramArguments</key>\n";
  out += "  <array>\n";
  out += "    <string>/usr/bin/open</string>\n";
  out += "    <string>-g</string>\n";
  out += "    <string>-a</string>\n";
  out += "    <string>" + escape_xml(path) + "</string>\n";
  out += "    <string>--args</string>\n";
  out += "    <string>" + std::string(kLoginLaunchArgument) + "</string>\n";
  out += "  </array>\n";
  out += "  <key>RunAtLoad</key>\n";
  out += "  <true/>\n";
  out += "  <key>LimitLoadToSessionType</key>\n";
  out += "  <string>Aqua</string>\n";
  out += "  <key>AssociatedBundleIdentifiers</key>\n";
  out += "  <array>\n";
  out += "    <string>" + std::string(app_context::bundle_identifier()) + "</string>\n";
  out += "  </array>\n";
  out += "</dict>\n";
  out += "</plist>\n";
  return out;
}

Result<std::optional<std::string>> read_login_entry(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<std::string>{};
    return fail("desktop_login_entry_not_owned");
  }
  if (!S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(kMaxFileBytes)) {
    return fail("desktop_login_entry_not_owned");
  }
  auto bytes = preference_file::read_bounded(path);
  if (!bytes) return fail("desktop_login_entry_not_owned");
  return std::optional<std::string>(std::move(*bytes));
}

std::optional<std::string> launch_agent_bundle(std::string_view plist) {
  constexpr std::string_view kOpen = "<string>";
  constexpr std::string_view kClose = "</string>";
  std::vector<std::string> strings;
  std::size_t at = plist.find(kOpen);
  while (at != std::string_view::npos) {
    std::size_t start = at + kOpen.size();
    std::size_t next = plist.find(kOpen, start);
    auto piece = plist.substr(start, next == std::string_view::npos ? std::string_view::npos : next - start);
    if (auto close = piece.find(kClose); close != std::string_view::npos) {
      strings.push_back(unescape_xml(piece.substr(0, close)));
    }
    at = next;
  }
  if (strings.size() < 7) return std::nullopt;
  if (strings[0] != label() || strings[1] != "/usr/bin/open" || strings[2] != "-g" ||
      strings[3] != "-a" || strings[5] != "--args" || strings[6] != kLoginLaunchArgument) {
    return std::nullopt;
  }
  return strings[4];
}

Result<bool> launch_agent_disabled(std::string_view plist) {
  auto first = plist.find(kDisabledKey);
  if (first == std::string_view::npos) return false;
  if (plist.find(kDisabledKey, first + kDisabledKey.size()) != std::string_view::npos) {
    return fail("desktop_login_entry_not_owned");
  }
  auto rest = plist.substr(first + kDisabledKey.size());
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; };
  std::size_t begin = 0;
  while (begin < rest.size() && is_space(rest[begin])) ++begin;
  rest = rest.substr(begin);
  auto end = rest.find('>');
  if (end == std::string_view::npos) return fail("desktop_login_entry_not_owned");
  std::string element;
  for (char c : rest.substr(0, end)) {
    if (!is_space(c)) element.push_back(c);
  }
  if (element == "<true/") return true;
  if (element == "<false/") return false;
  return fail("desktop_login_entry_not_owned");
}

Result<std::string> run_launchctl(const LoginSystem& system, const std::vector<std::string>& args) {
  child_process::Options options;
  options.program = system.launchctl;
  options.args = args;
  options.env = system.env;
  options.deadline = std::chrono::seconds(2);
  options.poll_interval = std::chrono::milliseconds(10);
  options.capture_output = true;
  options.max_output = kMaxLaunchctlOutput;
  options.reader_thread_name = "kelto-login-state";
  auto outcome = child_process::run(options);
  if (!outcome || !outcome->succeeded() || outcome->output_overflowed(kMaxLaunchctlOutput)) {
    return fail("desktop_background_unavailable");
  }
  return std::move(outcome->output);
}

Status set_launch_agent(const LoginSystem& system, const std::filesystem::path& launch_agent,
                        const std::filesystem::path& app_bundle, bool enable) {
  auto existing = KELTO_TRY(read_login_entry(launch_agent));
  if (existing) (void)KELTO_TRY(owned(*existing));
  if (!enable) {
    if (::unlink(launch_agent.c_str()) != 0 && errno != ENOENT) {
      return fail("desktop_background_unavailable");
    }
    return ok();
  }
  auto plist = KELTO_TRY(launch_agent_plist(app_bundle));
  if (!write_private_atomic(launch_agent, plist)) return fail("desktop_background_unavailable");
  (void)KELTO_TRY(run_launchctl(system, {"enable", user_domain(system) + "/" + label()}));
  return ok();
}

Result<std::optional<bool>> parse_print_disabled(std::string_view output, std::string_view label) {
  auto whole = trim_unicode_whitespace(output);
  if (!whole) return fail("desktop_background_unavailable");
  constexpr std::string_view kHead = "disabled services = {";
  if (!whole->starts_with(kHead)) return fail("desktop_background_unavailable");
  // Trimmed as a whole already: the closing brace, when there, is last.
  std::string body = whole->substr(kHead.size());
  if (body.empty() || body.back() != '}') return fail("desktop_background_unavailable");
  body.pop_back();

  std::optional<bool> status;
  std::size_t at = 0;
  while (at <= body.size()) {
    auto end = body.find('\n', at);
    if (end == std::string::npos) end = body.size();
    std::string_view raw(body.data() + at, end - at);
    if (raw.ends_with('\r')) raw.remove_suffix(1);
    at = end + 1;
    std::string line = trimmed(raw);
    if (line.empty()) continue;
    auto arrow = line.find("=>");
    if (arrow == std::string::npos) return fail("desktop_background_unavailable");
    std::string name = trimmed(std::string_view(line).substr(0, arrow));
    std::string value = trimmed(std::string_view(line).substr(arrow + 2));
    while (!value.empty() && (value.back() == ';' || value.back() == ',')) value.pop_back();
    if (name.size() < 2 || name.front() != '"' || name.back() != '"') {
      return fail("desktop_background_unavailable");
    }
    bool disabled;
    if (value == "disabled" || value == "true") {
      disabled = true;
    } else if (value == "enabled" || value == "false") {
      disabled = false;
    } else {
      return fail("desktop_background_unavailable");
    }
    if (std::string_view(name).substr(1, name.size() - 2) == label) {
      if (status) return fail("desktop_background_unavailable");
      status = disabled;
    }
  }
  return status;
}

Result<bool> reconcile_launch_agent(const LoginSystem& system,
                                    const std::filesystem::path& launch_agent,
                                    const std::filesystem::path& app_bundle) {
  auto existing = KELTO_TRY(read_login_entry(launch_agent));
  if (!existing) return false;
  auto entry = KELTO_TRY(owned(*existing));
  auto output = KELTO_TRY(run_launchctl(system, {"print-disabled", user_domain(system)}));
  if (!utf8::valid(output)) return fail("desktop_background_unavailable");
  auto status = KELTO_TRY(parse_print_disabled(output, label()));
  bool disabled = status ? *status : entry.disabled;
  if (disabled) return false;
  // Compared component by component; a moved application is written anew.
  if (!same_components(std::filesystem::path(entry.bundle), app_bundle)) {
    auto plist = KELTO_TRY(launch_agent_plist(app_bundle));
    if (!write_private_atomic(launch_agent, plist)) return fail("desktop_background_unavailable");
  }
  return true;
}

std::optional<LoginEntry> login_entry(const LoginSystem& system) {
  if (!system.home || !system.executable) return std::nullopt;
  std::filesystem::path at = *system.executable;
  for (;;) {
    if (at.extension() == ".app") return LoginEntry{launch_agent_path(*system.home), at};
    auto parent = at.parent_path();
    if (parent == at || parent.empty()) return std::nullopt;
    at = parent;
  }
}

BackgroundPreferencesSnapshot snapshot(const LoginSystem& system, bool login_allowed) {
  BackgroundPreferencesSnapshot s;
  s.keep_running_on_close = keep_running_on_close();
  if (!login_allowed) {
    s.reason_code = "desktop_login_entry_source_mode";
    return s;
  }
  auto entry = login_entry(system);
  if (!entry) {
    s.reason_code = "desktop_login_entry_unsupported";
    return s;
  }
  s.launch_at_login_supported = true;
  auto enabled = reconcile_launch_agent(system, entry->launch_agent, entry->app_bundle);
  if (enabled) {
    s.launch_at_login = *enabled;
  } else {
    s.reason_code = enabled.error().code();
  }
  return s;
}

}  // namespace kelto::desktop_background
