#include "kelto_platform/terminal_foreground.hpp"

#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <array>

namespace kelto::platform {
namespace {

std::optional<std::string> read_link(const std::string& link) {
  std::array<char, 4096> buffer{};
  auto length = ::readlink(link.c_str(), buffer.data(), buffer.size());
  // A length of the whole buffer may have been cut short.
  if (length < 1 || static_cast<std::size_t>(length) >= buffer.size()) return std::nullopt;
  return std::string(buffer.data(), static_cast<std::size_t>(length));
}

std::string proc_entry(pid_t pid, const char* name) { return "/proc/" + std::to_string(pid) + "/" + name; }

}  // namespace

std::optional<pid_t> terminal_foreground_group(int fd) {
  pid_t group = ::tcgetpgrp(fd);
  if (group < 0) return std::nullopt;
  return group;
}

std::optional<std::string> process_executable(pid_t pid) {
  if (pid < 1) return std::nullopt;
  return read_link(proc_entry(pid, "exe"));
}

std::optional<ProcessDirectory> process_working_directory(pid_t pid) {
  if (pid < 1) return std::nullopt;
  auto link = proc_entry(pid, "cwd");
  auto path = read_link(link);
  if (!path) return std::nullopt;
  struct stat status {};
  if (::stat(link.c_str(), &status) != 0) return std::nullopt;
  return ProcessDirectory{std::move(*path), status.st_dev, status.st_ino};
}

}  // namespace kelto::platform
