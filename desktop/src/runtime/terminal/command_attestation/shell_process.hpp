#pragma once

// The kernel's view of an agent shell: which process is in the foreground
// of the session's terminal, and the shell's working directory held open so
// that a later check sees a directory renamed, replaced or left behind.
// Every refusal is "terminal_command_attestation_unavailable".

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "kelto_core/result.hpp"
#include "kelto_core/unique_fd.hpp"
#include "runtime/terminal/command_attestation/probe_session.hpp"

namespace kelto::command_attestation {

// The foreground process group of the session's terminal, when a process
// running the session's own shell executable leads it: the shell idle at
// its prompt, not a command it started.
[[nodiscard]] Result<std::uint32_t> foreground_shell(const ProbeSession& session);

class Directory {
 public:
  // The current directory of `pid`, canonical, opened without following a
  // final symbolic link and checked once with `is_kernel_cwd`.
  static Result<Directory> kernel_cwd(pid_t pid);

  // The process's current directory, the held descriptor and the path
  // (not followed) are still this one directory.
  [[nodiscard]] Status is_kernel_cwd(pid_t pid) const;

  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] dev_t device() const { return device_; }
  [[nodiscard]] ino_t inode() const { return inode_; }

 private:
  Directory(std::string path, dev_t device, ino_t inode, UniqueFd fd)
      : path_(std::move(path)), device_(device), inode_(inode), fd_(std::move(fd)) {}

  std::string path_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  UniqueFd fd_;
};

}  // namespace kelto::command_attestation
