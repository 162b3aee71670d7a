#include "runtime/terminal/terminal_helper/terminal_helper.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

#include "kelto_core/env.hpp"
#include "kelto_core/sha256.hpp"
#include "kelto_core/sync.hpp"
#include "kelto_core/unique_fd.hpp"
#include "kelto_platform/process.hpp"
#include "kelto_platform/sandbox_runner.hpp"
#include "runtime/terminal/roots/roots.hpp"
#include "runtime/terminal/terminal_helper/embedded_helper.hpp"

namespace kelto::terminal_helper {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kHostUnavailable = "terminal_permission_host_unavailable";
constexpr std::string_view kRequestInvalid = "terminal_request_invalid";
constexpr std::string_view kAttestationUnavailable = "terminal_command_attestation_unavailable";
constexpr std::string_view kControlsUnavailable = "terminal_command_controls_unavailable";

constexpr std::string_view kExecutableName = "kelto-terminal-helper";
constexpr std::string_view kStampName = "source-build.sha256";
constexpr std::string_view kBuildTag = "kelto-terminal-helper-source-build-v2-strict-published-signature";
constexpr std::string_view kRevisionTag = "kelto-terminal-controls-v3-read-bindings";
constexpr std::size_t kOwnerIdLimit = 256;
constexpr off_t kHelperSizeLimit = 4 * 1024 * 1024;
constexpr std::size_t kReadBlock = 8192;

// Compares paths component by component, so repeated and trailing
// separators do not matter.
std::vector<std::string> components(const fs::path& path) {
  std::vector<std::string> parts;
  for (const auto& part : path) {
    if (part.empty() || part == "/") {
      if (parts.empty() && part == "/") parts.emplace_back("/");
      continue;
    }
    parts.push_back(part.string());
  }
  return parts;
}

bool same_path(const fs::path& a, const fs::path& b) { return components(a) == components(b); }

Result<fs::path> packaged_host(const HostSurroundings& surroundings) {
  auto root = environment::packaged_terminal_runtime_root(surroundings.environment);
  if (!root) return fail(kHostUnavailable);
  fs::path path = *root / "terminal-helper" / kExecutableName;
  struct stat info {};
  if (!path.is_absolute() || ::lstat(path.c_str(), &info) != 0) return fail(kHostUnavailable);
  if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 0122) != 0100) {
    return fail(kHostUnavailable);
  }
  return path;
}

// ------------------------------------------------------ development build

// The helper built (or found current) in this process, with the folder it
// was built for.
struct Built {
  fs::path directory;
  fs::path helper;
};
Guarded<std::optional<Built>>& built() {
  static Guarded<std::optional<Built>> value;
  return value;
}

bool names_regular_file(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::optional<std::string> read_small_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return text;
}

bool write_file(const fs::path& path, std::string_view text, mode_t mode) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!fd) return false;
  while (!text.empty()) {
    ssize_t n = ::write(fd.get(), text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return ::close(fd.release()) == 0;
}

// Creates the folder and its missing parents, each private to the user.
bool create_private_folders(const fs::path& folder) {
  fs::path at;
  for (const auto& part : folder) {
    at /= part;
    if (::mkdir(at.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return fs::is_directory(folder);
}

// Runs a build tool in `directory` with null standard streams and a fixed,
// minimal environment, so nothing of the desktop's own environment steers
// the compiler; true when it exits with status 0.
bool run_tool(const fs::path& program, std::vector<std::string> args, const fs::path& directory) {
  platform::SpawnOptions options;
  options.program = program;
  options.args = std::move(args);
  options.environment = Environment::from_entries({"PATH=/usr/bin:/bin", "LC_ALL=C"});
  options.working_directory = directory;
  options.stdin_mode = platform::Stdio::null;
  options.stdout_mode = platform::Stdio::null;
  options.stderr_mode = platform::Stdio::null;
  auto child = platform::spawn(options);
  if (!child) return false;
  int status = 0;
  while (::waitpid(child->pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool build_helper(const fs::path& directory, std::string_view property_list, std::string_view stamp) {
  if (!create_private_folders(directory)) return false;
  const fs::path work = directory / ("build-" + std::to_string(::getpid()));
  std::error_code ignored;
  fs::remove_all(work, ignored);
  if (::mkdir(work.c_str(), 0777) != 0) return false;
  bool done = [&] {
    if (!write_file(work / "main.cpp", helper_source(), 0600) ||
        !write_file(work / "Info.plist", property_list, 0600)) {
      return false;
    }
    if (!run_tool("/usr/bin/c++", {"-std=c++23", "-O2", "-o", std::string(kExecutableName), "main.cpp"}, work)) {
      return false;
    }
    if (!run_tool("/usr/bin/objcopy",
                  {"--add-section", ".kelto_info_plist=Info.plist", "--set-section-flags",
                   ".kelto_info_plist=contents,readonly", std::string(kExecutableName)},
                  work)) {
      return false;
    }
    if (::unlink((work / "Info.plist").c_str()) != 0) return false;
    const fs::path made = work / kExecutableName;
    if (::chmod(made.c_str(), 0700) != 0) return false;
    if (::rename(made.c_str(), (directory / kExecutableName).c_str()) != 0) return false;
    return write_file(directory / kStampName, stamp, 0600);
  }();
  fs::remove_all(work, ignored);
  return done;
}

Result<fs::path> development_host(const HostSurroundings& surroundings) {
  auto guard = KELTO_TRY(built().lock(kHostUnavailable));
  auto directory = KELTO_TRY(development_build_directory(surroundings));
  if (*guard && same_path((*guard)->directory, directory) && names_regular_file((*guard)->helper)) {
    return (*guard)->helper;
  }
  const std::string property_list = development_property_list(development_identifier());
  auto stamp = build_stamp(helper_source(), property_list);
  if (!stamp) return fail(kHostUnavailable);
  const fs::path helper = directory / kExecutableName;
  bool current = names_regular_file(helper) && read_small_file(directory / kStampName) == *stamp;
  if (!current && !build_helper(directory, property_list, *stamp)) return fail(kHostUnavailable);
  *guard = Built{directory, helper};
  return helper;
}

void big_endian(Sha256& digest, std::uint64_t value) {
  std::array<unsigned char, 8> bytes{};
  for (int i = 7; i >= 0; --i) {
    bytes[static_cast<std::size_t>(i)] = static_cast<unsigned char>(value & 0xff);
    value >>= 8;
  }
  digest.update(bytes.data(), bytes.size());
}

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

}  // namespace

HostSurroundings HostSurroundings::from_process() {
  return HostSurroundings{
      .environment = Environment::from_process(),
      .sandbox_available = [] { return static_cast<bool>(platform::SandboxRunner().availability()); },
  };
}

std::string_view development_identifier() { return embedded::development_identifier(); }
std::string_view property_list_template() { return embedded::property_list_template(); }
std::string_view helper_source() { return embedded::helper_source(); }

std::string development_property_list(std::string_view identifier) {
  std::string text(property_list_template());
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' ||
                           text.back() == '\r' || text.back() == '\f' || text.back() == '\v')) {
    text.pop_back();
  }
  constexpr std::string_view placeholder = "{identifier}";
  for (std::size_t at = text.find(placeholder); at != std::string::npos;
       at = text.find(placeholder, at + identifier.size())) {
    text.replace(at, placeholder.size(), identifier);
  }
  return text;
}

Result<std::string> build_stamp(std::string_view source, std::string_view property_list) {
  Sha256 digest;
  const char zero = '\0';
  digest.update(kBuildTag);
  digest.update(&zero, 1);
  digest.update(source);
  digest.update(&zero, 1);
  digest.update(property_list);
  digest.update(&zero, 1);
  auto hex = digest.finish();
  if (!hex) return fail(kHostUnavailable);
  return std::move(*hex);
}

Result<fs::path> development_build_directory(const HostSurroundings& surroundings) {
  auto absolute = [&](std::string_view name) -> std::optional<fs::path> {
    auto value = surroundings.environment.get(name);
    if (!value || value->empty() || value->front() != '/') return std::nullopt;
    return fs::path(*value);
  };
  fs::path base;
  if (auto root = absolute(environment::kDataRootVariable)) {
    base = *root;
  } else if (auto home = absolute(environment::kHomeRootVariable)) {
    base = *home;
  } else {
    base = KELTO_TRY(environment::host_home_path(surroundings.environment)) / ".kelto-dev";
  }
  return base / "runtime" / "terminal-helper";
}

Result<fs::path> agent_shell_host() { return agent_shell_host(HostSurroundings::from_process()); }

Result<fs::path> agent_shell_host(const HostSurroundings& surroundings) {
  if (environment::is_packaged_app(surroundings.environment)) return packaged_host(surroundings);
  return development_host(surroundings);
}

bool valid_owner_id(std::string_view owner_id) {
  if (owner_id.empty() || owner_id.size() > kOwnerIdLimit) return false;
  for (unsigned char byte : owner_id) {
    if (byte < 0x20 || byte == 0x7f) return false;
  }
  return true;
}

Result<std::string> command_controls_owner_revision(std::string_view owner_id) {
  return command_controls_owner_revision(HostSurroundings::from_process(), owner_id);
}

Result<std::string> command_controls_owner_revision(const HostSurroundings& surroundings, std::string_view owner_id) {
  if (!surroundings.sandbox_available || !surroundings.sandbox_available()) return fail(kControlsUnavailable);
  const fs::path path = KELTO_TRY(agent_shell_host(surroundings));

  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fail(kControlsUnavailable);
  struct stat first {};
  if (::fstat(fd.get(), &first) != 0 || !S_ISREG(first.st_mode) || first.st_uid != ::geteuid() ||
      (first.st_mode & 0022) != 0 || (first.st_mode & 0100) == 0 || first.st_size < 1 ||
      first.st_size > kHelperSizeLimit) {
    return fail(kControlsUnavailable);
  }

  Sha256 digest;
  const char zero = '\0';
  digest.update(kRevisionTag);
  digest.update(&zero, 1);
  digest.update(owner_id);
  digest.update(&zero, 1);
  // The whole device number: this platform's is wider than 32 bits.
  big_endian(digest, static_cast<std::uint64_t>(first.st_dev));
  big_endian(digest, static_cast<std::uint64_t>(first.st_ino));
  big_endian(digest, static_cast<std::uint64_t>(first.st_size));

  std::array<char, kReadBlock> block{};
  auto remaining = static_cast<std::size_t>(first.st_size);
  while (remaining > 0) {
    ssize_t n = ::read(fd.get(), block.data(), std::min(block.size(), remaining));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || static_cast<std::size_t>(n) > remaining) return fail(kControlsUnavailable);
    digest.update(block.data(), static_cast<std::size_t>(n));
    remaining -= static_cast<std::size_t>(n);
  }

  struct stat again {};
  struct stat named {};
  if (::fstat(fd.get(), &again) != 0 || again.st_size != first.st_size || ::lstat(path.c_str(), &named) != 0 ||
      !S_ISREG(named.st_mode) || named.st_dev != first.st_dev || named.st_ino != first.st_ino) {
    return fail(kControlsUnavailable);
  }
  for (const struct stat* later : {&again, &named}) {
    if (!same_time(later->st_mtim, first.st_mtim) || !same_time(later->st_ctim, first.st_ctim)) {
      return fail(kControlsUnavailable);
    }
  }
  auto hex = digest.finish();
  if (!hex) return fail(kControlsUnavailable);
  return std::move(*hex);
}

Result<std::string> command_attestation_owner_revision(std::string_view owner_id) {
  return command_attestation_owner_revision(HostSurroundings::from_process(), owner_id);
}

Result<std::string> command_attestation_owner_revision(const HostSurroundings& surroundings,
                                                       std::string_view owner_id) {
  if (!valid_owner_id(owner_id)) return fail(kRequestInvalid);
  auto revision = command_controls_owner_revision(surroundings, owner_id);
  if (!revision) return fail(kAttestationUnavailable);
  return std::move(*revision);
}

Result<std::shared_ptr<const LaunchHelper>> LaunchHelper::current(std::string_view owner_id) {
  return current(HostSurroundings::from_process(), owner_id);
}

Result<std::shared_ptr<const LaunchHelper>> LaunchHelper::current(HostSurroundings surroundings,
                                                                  std::string_view owner_id) {
  if (!valid_owner_id(owner_id)) return fail(kRequestInvalid);
  auto path = agent_shell_host(surroundings);
  if (!path) return fail(kAttestationUnavailable);
  auto revision = command_controls_owner_revision(surroundings, owner_id);
  if (!revision) return fail(kAttestationUnavailable);
  std::shared_ptr<const LaunchHelper> helper(
      new LaunchHelper(std::move(surroundings), std::move(*path), std::string(owner_id), std::move(*revision)));
  KELTO_TRY_STATUS(helper->revalidate());
  return helper;
}

Status LaunchHelper::revalidate() const {
  auto path = agent_shell_host(surroundings_);
  if (!path || !same_path(*path, path_)) return fail(kAttestationUnavailable);
  if (!valid_owner_id(owner_)) return fail(kRequestInvalid);
  auto revision = command_controls_owner_revision(surroundings_, owner_);
  if (!revision || *revision != revision_) return fail(kAttestationUnavailable);
  return ok();
}

Result<std::string> LaunchHelper::owner_revision(std::string_view owner_id) const {
  if (owner_id != owner_) return fail(kAttestationUnavailable);
  KELTO_TRY_STATUS(revalidate());
  return revision_;
}

}  // namespace kelto::terminal_helper
