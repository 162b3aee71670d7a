#pragma once

// Bounded, owner-only logs of managed service processes, and the drain that
// copies a child's output into its log while watching for a readiness line.
//
// A log is three files in one directory, named after the log's file name F:
// F (current, at most 2 MiB), F.previous (the generation before, at most
// 2 MiB) and F.lock (writers of one log exclude each other with a
// non-blocking exclusive lock on it). Every file is opened below the
// directory it names, never through a symbolic link, and set to 0600.

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "kelto_core/result.hpp"
#include "kelto_core/unique_fd.hpp"

namespace kelto::runtime_control::managed::process_logs {

inline constexpr std::size_t kMaxLogBytes = 2'097'152;
inline constexpr std::size_t kChunkBytes = 32'768;
inline constexpr std::size_t kMaxWatchedLine = 4'096;
inline constexpr std::size_t kDrainAfterStop = 1'048'576;

namespace code {
// A path without a parent directory or a file name, a file that is not a
// regular file of ours, or a directory outside the allowed root.
inline constexpr std::string_view kStorageUnsafe = "managed_log_storage_unsafe";
// Another writer holds the log's lock.
inline constexpr std::string_view kBusy = "managed_log_busy";
inline constexpr std::string_view kIoFailed = "managed_log_io_failed";
}  // namespace code

// Whether `path` names a file directly inside `root` or one of its
// subdirectories once both are resolved (the file's directory must exist;
// the file itself need not). "." and ".." as the file name are refused.
[[nodiscard]] bool confined_to(const std::filesystem::path& path, const std::filesystem::path& root);

// Appends bytes to the log at `path` in chunks of at most 32 KiB, rotating
// F into F.previous before a chunk would take F past 2 MiB, and cutting a
// file that grew beyond 2 MiB back to its last 2 MiB. Appending nothing
// creates and checks the files.
[[nodiscard]] Status append(const std::filesystem::path& path, std::string_view bytes);

// Watches one line buffer for the marker: a line that ends with it (one
// trailing carriage return aside) sets `ready`. Only the first 4,096 bytes of
// a line are kept.
class LineWatch {
 public:
  explicit LineWatch(std::string marker) : marker_(std::move(marker)) {}
  // Scans a chunk; true when a completed line ended with the marker.
  bool scan(std::string_view chunk);

 private:
  std::string marker_;
  std::string line_;
};

// The drain of one child's output: the child writes into the pipe, one
// thread ("kelto-process-log") copies everything into the log.
class ProcessLogDrain {
 public:
  // Creates and checks the log (a busy lock is not a failure here), makes the
  // pipe and starts the thread. With `confine_to`, the log must lie inside
  // that directory (kStorageUnsafe otherwise).
  [[nodiscard]] static Result<ProcessLogDrain> start_watching(
      const std::filesystem::path& log_path, std::optional<std::string> marker,
      const std::optional<std::filesystem::path>& confine_to = std::nullopt);

  ProcessLogDrain(ProcessLogDrain&&) noexcept = default;
  ProcessLogDrain& operator=(ProcessLogDrain&& other) noexcept;
  ProcessLogDrain(const ProcessLogDrain&) = delete;
  ProcessLogDrain& operator=(const ProcessLogDrain&) = delete;
  // Stops the drain: it reads at most 1 MiB more of pending output.
  ~ProcessLogDrain();

  // The pipe's write end, for the child's standard output and error; the
  // drain keeps no copy once it is taken, so the child's exit ends it.
  [[nodiscard]] UniqueFd take_write_end() noexcept { return std::move(write_end_); }

  // True from the first line that ended with the marker until the drain
  // ends; always false without a marker.
  [[nodiscard]] bool ready() const noexcept;
  // Whether the drain thread has finished (end of output or stop).
  [[nodiscard]] bool finished() const noexcept;

  // Sets the stop flag and joins the thread; idempotent.
  void stop() noexcept;

 private:
  struct Shared {
    std::atomic<bool> stop{false};
    std::atomic<bool> ready{false};
    std::atomic<bool> finished{false};
  };
  ProcessLogDrain(std::shared_ptr<Shared> shared, std::thread thread, UniqueFd write_end)
      : shared_(std::move(shared)), thread_(std::move(thread)), write_end_(std::move(write_end)) {}

  std::shared_ptr<Shared> shared_;
  std::thread thread_;
  UniqueFd write_end_;
};

}  // namespace kelto::runtime_control::managed::process_logs
