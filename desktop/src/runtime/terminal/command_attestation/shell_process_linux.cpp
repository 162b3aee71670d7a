#include "runtime/terminal/command_attestation/shell_process.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <optional>

#include "kelto_platform/terminal_foreground.hpp"
#include "runtime/terminal/command_attestation/identity.hpp"

namespace kelto::command_attestation {
namespace {

auto refuse() { return fail(identity::kUnavailable); }

std::optional<std::string> canonical(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

}  // namespace

Result<std::uint32_t> foreground_shell(const ProbeSession& session) {
  auto fd = session.terminal_descriptor();
  if (!fd) return refuse();
  auto group = platform::terminal_foreground_group(*fd);
  if (!group || *group <= 1) return refuse();
  auto executable = platform::process_executable(*group);
  if (!executable) return refuse();
  auto running = canonical(*executable);
  auto shell = canonical(session.shell_path());
  // Canonical paths are compared whole; equal texts are equal components.
  if (!running || !shell || *running != *shell) return refuse();
  return static_cast<std::uint32_t>(*group);
}

Result<Directory> Directory::kernel_cwd(pid_t pid) {
  auto kernel = platform::process_working_directory(pid);
  if (!kernel) return refuse();
  auto path = canonical(kernel->path);
  if (!path) return refuse();
  UniqueFd fd(::open(path->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return refuse();
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0 || !S_ISDIR(status.st_mode)) return refuse();
  Directory directory(std::move(*path), status.st_dev, status.st_ino, std::move(fd));
  KELTO_TRY_STATUS(directory.is_kernel_cwd(pid));
  return directory;
}

Status Directory::is_kernel_cwd(pid_t pid) const {
  auto kernel = platform::process_working_directory(pid);
  if (!kernel || kernel->device != device_ || kernel->inode != inode_) return refuse();
  struct stat held {};
  struct stat named {};
  if (::fstat(fd_.get(), &held) != 0 || ::lstat(path_.c_str(), &named) != 0 || !S_ISDIR(named.st_mode)) {
    return refuse();
  }
  if (held.st_dev != device_ || held.st_ino != inode_ || named.st_dev != device_ || named.st_ino != inode_) {
    return refuse();
  }
  return ok();
}

}  // namespace kelto::command_attestation
