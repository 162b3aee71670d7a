#include "kelto_core/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "kelto_core/unique_fd.hpp"

namespace kelto::files {

bool write_all(int fd, std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

Result<std::string> read_bounded(const std::filesystem::path& path, std::size_t max_bytes) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return fail(errno == ENOENT ? "file_not_found" : "file_read_failed");
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail("file_read_failed");
  if (!S_ISREG(st.st_mode)) return fail("file_not_regular");
  if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) return fail("file_too_large");
  std::string out;
  out.resize(static_cast<std::size_t>(st.st_size));
  std::size_t filled = 0;
  // The file may grow while it is read: stop one byte past the limit.
  for (;;) {
    if (filled == out.size()) {
      if (out.size() > max_bytes) return fail("file_too_large");
      out.resize(std::min(max_bytes + 1, out.size() * 2 + 4096));
    }
    ssize_t n = ::read(fd.get(), out.data() + filled, out.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("file_read_failed");
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  if (filled > max_bytes) return fail("file_too_large");
  out.resize(filled);
  return out;
}

}  // namespace kelto::files
