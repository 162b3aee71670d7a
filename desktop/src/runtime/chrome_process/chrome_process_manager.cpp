#include "runtime/chrome_process/chrome_process_manager.hpp"

#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>
#include <utility>

#include "kelto_core/text.hpp"
#include "kelto_platform/process.hpp"
#include "runtime/chrome_process/let_go_reaper.hpp"
#include "runtime/controller/runtime_launch.hpp"

namespace kelto::chrome_process {

namespace fs = std::filesystem;

namespace {

bool well_formed(std::string_view text, std::size_t limit) { return text::printable_identifier(text, limit); }

std::string ascii_lower(std::string_view in) {
  std::string out(in);
  for (char& c : out) c = text::ascii_lower(c);
  return out;
}

// The final component as text, lower-cased; empty when there is none or it
// is not valid UTF-8 (a replaced byte would make a different name).
std::string lower_file_name(const fs::path& path) {
  const std::string name = path.filename().native();
  if (name.empty() || runtime::controller::lossy_utf8(name) != name) return {};
  return ascii_lower(name);
}

bool names_browser(std::string_view lower_name) {
  return lower_name.find("chrome") != std::string_view::npos ||
         lower_name.find("chromium") != std::string_view::npos;
}

// An installed browser program of the table: the canonical path listed, a
// regular file owned by the table's owner that neither its group nor others
// may write.
bool installed_browser(const fs::path& canonical, const BrowserTable& table) {
  if (std::ranges::find(table.programs, canonical) == table.programs.end()) return false;
  struct stat status {};
  if (::lstat(canonical.c_str(), &status) != 0) return false;
  return S_ISREG(status.st_mode) && status.st_uid == table.owner && (status.st_mode & 022) == 0;
}

enum class ChildState : std::uint8_t { running, exited, unknown };

struct ChildQuery {
  ChildState state = ChildState::unknown;
  std::optional<std::int32_t> exit_code;
};

// Asks without waiting whether the child exited, reaping it when it has.
ChildQuery query_child(pid_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG) != 0) return {};
  if (info.si_pid == 0) return {ChildState::running, std::nullopt};
  if (info.si_code == CLD_EXITED) return {ChildState::exited, info.si_status};
  return {ChildState::exited, std::nullopt};
}

// Drops and reaps every tracked browser that exited; keeps the running ones
// and those whose state cannot be told.
void prune(std::vector<OwnedChromeProcess>& processes) {
  std::erase_if(processes,
                [](const OwnedChromeProcess& p) { return query_child(p.pid).state == ChildState::exited; });
}

}  // namespace

BrowserTable BrowserTable::installed() {
  return BrowserTable{
      .programs = {"/usr/bin/chromium", "/usr/lib/chromium/chromium", "/opt/google/chrome/google-chrome",
                   "/opt/google/chrome/chrome", "/opt/google/chrome-beta/google-chrome",
                   "/opt/google/chrome-beta/chrome", "/opt/google/chrome-unstable/google-chrome",
                   "/opt/google/chrome-unstable/chrome", "/usr/bin/snap"},
      .owner = 0,
  };
}

Status validate_url(std::string_view url) {
  if (!well_formed(url, kUrlLimit)) return fail(kRequestInvalid);
  const std::string lower = ascii_lower(url);
  if (lower == "about:blank" || lower.starts_with("http://") || lower.starts_with("https://")) return ok();
  return fail(kRequestInvalid);
}

bool is_chrome_executable(const fs::path& resolved, const std::vector<std::string>& argv_prefix) {
  const std::string name = lower_file_name(resolved);
  if (name == "snap") {
    if (argv_prefix.size() == 3) {
      return argv_prefix[1] == "run" && (argv_prefix[2] == "chromium" || argv_prefix[2] == "google-chrome");
    }
    if (argv_prefix.size() == 1) {
      const fs::path entry(argv_prefix[0]);
      return entry.parent_path() == fs::path("/snap/bin") && names_browser(lower_file_name(entry));
    }
    return false;
  }
  return argv_prefix.size() == 1 && names_browser(name);
}

ChromeProcessManager::ChromeProcessManager(ChromeProcessManagerOptions options)
    : options_(std::move(options)) {}

ChromeProcessManager::~ChromeProcessManager() { (void)shutdown(); }

Result<ChromeLaunchResult> ChromeProcessManager::launch(const ChromeLaunchRequest& request) {
  if (!well_formed(request.executable, kExecutableLimit)) return fail(kRequestInvalid);
  if (request.argv_prefix.empty() || request.argv_prefix.size() > kMaxArgvPrefix ||
      !std::ranges::all_of(request.argv_prefix, [](const std::string& a) { return well_formed(a, kArgumentLimit); })) {
    return fail(kRequestInvalid);
  }
  if (request.argv_prefix.front() != request.executable) return fail(kRequestInvalid);

  const fs::path executable(request.executable);
  if (!executable.is_absolute()) return fail(kExecutableInvalid);
  std::error_code error;
  if (!fs::is_regular_file(executable, error)) return fail(kExecutableInvalid);
  const fs::path canonical = fs::canonical(executable, error);
  if (error) return fail(kExecutableInvalid);
  if (!is_chrome_executable(canonical, request.argv_prefix)) return fail(kExecutableInvalid);
  // The name test alone would start anything called "chrome" that an agent
  // command wrote, or a driver; only the installed browsers may run.
  if (!installed_browser(canonical, options_.table)) return fail(kExecutableInvalid);
  KELTO_TRY_STATUS(validate_url(request.url));
  if (!well_formed(request.launch_mode, kLaunchModeLimit)) return fail(kRequestInvalid);
  std::string program = runtime::controller::path_text(canonical);

  auto processes = processes_.lock(kStateUnavailable);
  if (!processes) return fail(kStateUnavailable);
  prune(**processes);
  if ((*processes)->size() >= kMaxTracked) return fail(kLaunchLimitReached);

  platform::SpawnOptions spawn;
  spawn.program = program;
  spawn.args.assign(request.argv_prefix.begin() + 1, request.argv_prefix.end());
  spawn.args.push_back(request.url);
  spawn.environment = options_.environment ? options_.environment() : Environment();
  spawn.new_process_group = true;
  spawn.stdin_mode = platform::Stdio::null;
  spawn.stdout_mode = platform::Stdio::null;
  spawn.stderr_mode = platform::Stdio::null;
  auto child = platform::spawn(spawn);
  if (!child) return fail(kLaunchFailed);
  const pid_t pid = child->pid;

  // The pidfd lets the settle wait end as soon as the browser exits, and
  // lets a browser that outlives the manager be reaped later.
  auto pidfd = platform::open_pidfd(pid);
  if (pidfd) {
    (void)platform::wait_pidfd(pidfd->get(), options_.settle_time);
  } else {
    // Without a pidfd the settle time is waited out in full.
    std::this_thread::sleep_for(options_.settle_time);
  }

  ChromeLaunchResult result{.executable = std::move(program),
                            .url = request.url,
                            .launch_mode = request.launch_mode,
                            .running = false,
                            .pid = static_cast<std::uint32_t>(pid),
                            .exit_code = std::nullopt};
  const ChildQuery query = query_child(pid);
  switch (query.state) {
    case ChildState::unknown:
      return fail(kStateUnavailable);
    case ChildState::exited:
      result.exit_code = query.exit_code;
      return result;
    case ChildState::running:
      (*processes)->push_back(OwnedChromeProcess{pid, pidfd ? std::move(*pidfd) : UniqueFd()});
      result.running = true;
      return result;
  }
  return fail(kStateUnavailable);
}

Status ChromeProcessManager::shutdown() {
  auto processes = processes_.lock(kStateUnavailable);
  if (!processes) return fail(kStateUnavailable);
  prune(**processes);
  // No signal: the browsers go on as the user's own. Each is still reaped
  // when it exits.
  for (OwnedChromeProcess& process : **processes) LetGoReaper::instance().adopt(std::move(process));
  (*processes)->clear();
  return ok();
}

Result<std::size_t> ChromeProcessManager::tracked() {
  auto processes = KELTO_TRY(processes_.lock(kStateUnavailable));
  return processes->size();
}

}  // namespace kelto::chrome_process
