#include "main/integration/desktop_background.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "kelto_core/utf8.hpp"
#include "kelto_platform/private_folder.hpp"
#include "kelto_platform/xdg_folders.hpp"
#include "main/context/app_context.hpp"
#include "main/integration/preference_file.hpp"

namespace kelto::desktop_background {

namespace {

std::atomic<bool> g_keep_running{false};

constexpr std::string_view kGroup = "[Desktop Entry]";
constexpr std::string_view kHiddenKey = "Hidden";
constexpr std::string_view kEnabledKey = "X-GNOME-Autostart-enabled";

// One argument of an Exec line, quoted: inside double quotes the quote, the
// backtick, the dollar sign and the backslash are escaped with a backslash
// and a percent sign is doubled (a single one would be a field code); then
// the whole value is escaped as a desktop-entry string, doubling every
// backslash.
std::string quoted_argument(std::string_view text) {
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') {
      quoted.push_back('\\');
      quoted.push_back(c);
    } else if (c == '%') {
      quoted += "%%";
    } else {
      quoted.push_back(c);
    }
  }
  quoted.push_back('"');
  std::string out;
  for (char c : quoted) {
    if (c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// The desktop-entry string escapes of a value: \s \n \t \r \\.
std::optional<std::string> unescape_value(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\') {
      out.push_back(value[i]);
      continue;
    }
    if (++i == value.size()) return std::nullopt;
    switch (value[i]) {
      case 's': out.push_back(' '); break;
      case 'n': out.push_back('\n'); break;
      case 't': out.push_back('\t'); break;
      case 'r': out.push_back('\r'); break;
      case '\\': out.push_back('\\'); break;
      default: return std::nullopt;
    }
  }
  return out;
}

// A percent sign in an Exec line is a field code unless doubled; this
// application writes none, so any other one is not its entry.
bool take_percent(std::string_view exec, std::size_t& i) {
  if (i == exec.size() || exec[i] != '%') return false;
  ++i;
  return true;
}

// The arguments of an unescaped Exec value; nothing for a field code, an
// unfinished quote or an escape that the rules do not allow.
std::optional<std::vector<std::string>> exec_arguments(std::string_view exec) {
  std::vector<std::string> args;
  std::size_t i = 0;
  while (i < exec.size()) {
    if (exec[i] == ' ') {
      ++i;
      continue;
    }
    std::string arg;
    bool quoted = exec[i] == '"';
    if (quoted) ++i;
    for (;;) {
      if (i == exec.size()) {
        if (quoted) return std::nullopt;
        break;
      }
      char c = exec[i++];
      if (quoted && c == '"') {
        if (i < exec.size() && exec[i] != ' ') return std::nullopt;
        break;
      }
      if (!quoted && c == ' ') break;
      if (quoted && c == '\\') {
        if (i == exec.size()) return std::nullopt;
        char next = exec[i++];
        if (next != '"' && next != '`' && next != '$' && next != '\\') return std::nullopt;
        arg.push_back(next);
      } else if (c == '%') {
        if (!take_percent(exec, i)) return std::nullopt;
        arg.push_back('%');
      } else {
        arg.push_back(c);
      }
    }
    args.push_back(std::move(arg));
  }
  return args;
}

Result<bool> boolean_key(const std::optional<std::string>& value, bool absent) {
  if (!value) return absent;
  if (*value == "true") return true;
  if (*value == "false") return false;
  return fail("desktop_login_entry_not_owned");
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
  if (!preference_file::write_private(path, bytes)) {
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
  system.config_home = platform::xdg::base_dir(env, platform::xdg::Base::config);
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) system.executable = exe;
  return system;
}

std::filesystem::path autostart_path(const std::filesystem::path& config_home) {
  return config_home / "autostart" / (std::string(app_context::bundle_identifier()) + ".desktop");
}

Result<std::string> autostart_entry(const std::filesystem::path& executable) {
  const std::string& path = executable.native();
  if (path.empty() || path.front() != '/' || !utf8::valid(path) || path.find('\0') != std::string::npos ||
      path.find('\n') != std::string::npos || path.find('\r') != std::string::npos) {
    return fail("desktop_background_unavailable");
  }
  std::string out;
  out += std::string(kGroup) + "\n";
  out += "Type=Application\n";
  out += "Name=KELTO\n";
  out += "Exec=" + quoted_argument(path) + " " + std::string(kLoginLaunchArgument) + "\n";
  out += "NoDisplay=true\n";
  out += std::string(kEnabledKey) + "=true\n";
  out += std::string(kHiddenKey) + "=false\n";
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

Result<OwnedEntry> owned_entry(std::string_view text) {
  const auto not_owned = [] { return fail("desktop_login_entry_not_owned"); };
  if (!utf8::valid(text)) return not_owned();
  // The keys of the main group; keys of other groups (actions) are not ours
  // to judge.
  std::vector<std::pair<std::string, std::string>> keys;
  bool in_main = false;
  bool seen_main = false;
  std::size_t at = 0;
  while (at < text.size()) {
    auto end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    auto line = text.substr(at, end - at);
    at = end + 1;
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      in_main = line == kGroup;
      if (in_main && seen_main) return not_owned();
      seen_main = seen_main || in_main;
      continue;
    }
    if (!in_main) continue;
    auto eq = line.find('=');
    if (eq == std::string_view::npos) return not_owned();
    auto key = line.substr(0, eq);
    auto value = line.substr(eq + 1);
    while (!key.empty() && key.back() == ' ') key.remove_suffix(1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    for (const auto& [k, v] : keys) {
      if (k == key) return not_owned();
    }
    keys.emplace_back(std::string(key), std::string(value));
  }
  auto find = [&](std::string_view key) -> std::optional<std::string> {
    for (const auto& [k, v] : keys) {
      if (k == key) return v;
    }
    return std::nullopt;
  };
  if (find("Type") != "Application") return not_owned();
  auto exec = find("Exec");
  if (!exec) return not_owned();
  auto unescaped = unescape_value(*exec);
  if (!unescaped) return not_owned();
  auto args = exec_arguments(*unescaped);
  if (!args || args->size() != 2 || (*args)[1] != kLoginLaunchArgument || (*args)[0].empty() ||
      (*args)[0].front() != '/') {
    return not_owned();
  }
  auto hidden = KELTO_TRY(boolean_key(find(kHiddenKey), false));
  auto enabled = KELTO_TRY(boolean_key(find(kEnabledKey), true));
  return OwnedEntry{(*args)[0], hidden || !enabled};
}

Status set_login_item(const LoginEntry& entry, bool enable) {
  auto existing = KELTO_TRY(read_login_entry(entry.autostart));
  if (existing) (void)KELTO_TRY(owned_entry(*existing));
  if (!enable) {
    if (::unlink(entry.autostart.c_str()) != 0 && errno != ENOENT) {
      return fail("desktop_background_unavailable");
    }
    return ok();
  }
  auto text = KELTO_TRY(autostart_entry(entry.executable));
  return write_private_atomic(entry.autostart, text);
}

Result<bool> reconcile_login_item(const LoginEntry& entry) {
  auto existing = KELTO_TRY(read_login_entry(entry.autostart));
  if (!existing) return false;
  auto owned = KELTO_TRY(owned_entry(*existing));
  if (owned.disabled) return false;
  // Compared component by component; a moved application is written anew.
  if (!same_components(std::filesystem::path(owned.executable), entry.executable)) {
    auto text = KELTO_TRY(autostart_entry(entry.executable));
    KELTO_TRY_STATUS(write_private_atomic(entry.autostart, text));
  }
  return true;
}

std::optional<LoginEntry> login_entry(const LoginSystem& system) {
  if (!system.config_home || !system.executable) return std::nullopt;
  return LoginEntry{autostart_path(*system.config_home), *system.executable};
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
  auto enabled = reconcile_login_item(*entry);
  if (enabled) {
    s.launch_at_login = *enabled;
  } else {
    s.reason_code = enabled.error().code();
  }
  return s;
}

}  // namespace kelto::desktop_background
