#pragma once

// Owner-only files: atomic replacement, private directories, advisory lock
// files and reads bounded before they start.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "kelto_core/result.hpp"
#include "kelto_core/unique_fd.hpp"

namespace kelto::files {

// Writes every byte to the descriptor, going on after interruptions and
// short writes; false when a write fails. Safe in a signal handler.
[[nodiscard]] bool write_all(int fd, std::string_view bytes) noexcept;

// Writes `contents` to a temporary file in the target's directory, flushes
// it to disk, gives it `mode` and renames it over the target, so readers see
// the old file or the new one, never a torn one. Fails with
// "file_write_failed"; the temporary file never outlives a failure.
[[nodiscard]] Status write_atomic(const std::filesystem::path& target, std::string_view contents,
                                  mode_t mode = 0600);

// Creates the directory and any missing parents with mode 0700; existing
// directories are left as they are. Fails with "file_directory_unavailable"
// (also when the path exists and is not a directory).
[[nodiscard]] Status ensure_private_directory(const std::filesystem::path& directory);

// Reads a whole regular file, refusing one larger than `max_bytes` before
// reading it. Fails with "file_not_found", "file_not_regular",
// "file_too_large" or "file_read_failed".
[[nodiscard]] Result<std::string> read_bounded(const std::filesystem::path& path,
                                               std::size_t max_bytes);

// An exclusive advisory lock (flock) on a lock file, created 0600 if
// missing, held until the object is destroyed. Several processes may race
// for it; exactly one holds it at a time.
class LockFile {
 public:
  // Fails with "file_lock_busy" when another holder has it, or with
  // "file_lock_unavailable" when the file cannot be opened or locked.
  [[nodiscard]] static Result<LockFile> try_acquire(const std::filesystem::path& path);
  // Retries until the deadline passes, then fails like try_acquire.
  [[nodiscard]] static Result<LockFile> acquire(const std::filesystem::path& path,
                                                std::chrono::milliseconds timeout);

  [[nodiscard]] int fd() const noexcept { return fd_.get(); }

 private:
  explicit LockFile(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace kelto::files
