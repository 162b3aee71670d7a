#include "main/startup/private_token_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

namespace kelto::private_token_file {

namespace {

bool plain_component(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find('/') == std::string_view::npos && name.find('\\') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

Result<UniqueFd> prepare_private_child(const std::filesystem::path& parent, std::string_view name) {
  if (!plain_component(name)) return fail("private_folder_invalid");
  struct stat before {};
  if (::lstat(parent.c_str(), &before) != 0) {
    return fail(errno == ENOENT ? "private_folder_not_found" : "private_folder_io_failed");
  }
  if (!S_ISDIR(before.st_mode)) return fail("private_folder_invalid");
  UniqueFd parent_fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!parent_fd) return fail("private_folder_io_failed");
  struct stat opened {};
  if (::fstat(parent_fd.get(), &opened) != 0 || !same_file(before, opened)) {
    return fail("private_folder_invalid");
  }
  std::string child(name);
  if (::mkdirat(parent_fd.get(), child.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail("private_folder_io_failed");
  }
  UniqueFd child_fd(
      ::openat(parent_fd.get(), child.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!child_fd) return fail(errno == ELOOP || errno == ENOTDIR ? "private_folder_invalid"
                                                                 : "private_folder_io_failed");
  struct stat child_stat {};
  if (::fstat(child_fd.get(), &child_stat) != 0 || !S_ISDIR(child_stat.st_mode) ||
      child_stat.st_uid != ::geteuid()) {
    return fail("private_folder_invalid");
  }
  if (::fchmod(child_fd.get(), 0700) != 0) return fail("private_folder_io_failed");
  if (::fstat(child_fd.get(), &child_stat) != 0 || (child_stat.st_mode & 07777) != 0700) {
    return fail("private_folder_invalid");
  }
  struct stat after {};
  if (::lstat(parent.c_str(), &after) != 0 || !same_file(before, after)) {
    return fail("private_folder_invalid");
  }
  return child_fd;
}

}  // namespace kelto::private_token_file
