#pragma once

// What the kernel says about the process in the foreground of a terminal:
// the foreground process group (tcgetpgrp), a process's executable and its
// current directory. On Linux both come from procfs ("/proc/<pid>/exe" and
// "/proc/<pid>/cwd"), which answers for the process as the kernel holds it,
// not as it describes itself. No result is cached; every call asks again.

#include <sys/types.h>

#include <optional>
#include <string>

namespace kelto::platform {

// The foreground process group of the terminal open on `fd`; none when the
// call fails or the terminal has no foreground group.
[[nodiscard]] std::optional<pid_t> terminal_foreground_group(int fd);

// The path of the executable `pid` runs, at most 4095 bytes; none when it
// cannot be read (gone, another user's process, path too long).
[[nodiscard]] std::optional<std::string> process_executable(pid_t pid);

// A process's current directory: the path the kernel records for it and the
// device and inode of the directory itself (which stay true when the path
// has since been renamed or replaced).
struct ProcessDirectory {
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;
};
[[nodiscard]] std::optional<ProcessDirectory> process_working_directory(pid_t pid);

}  // namespace kelto::platform
