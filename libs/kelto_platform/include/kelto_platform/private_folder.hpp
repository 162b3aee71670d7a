#pragma once

// Owner-only folders and the files kept in them. A folder is opened once
// and every file below it is reached through that descriptor, never through
// a link, so a folder swapped or a file replaced by a link after the check
// cannot redirect a write. The files are regular files of this user, mode
// 0600: lock files, files replaced atomically, files published once, and
// append logs that rotate at a size cap.
//
// Failures carry the neutral "private_folder_*" codes below; each caller
// maps them to the codes of its own subsystem.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "kelto_core/result.hpp"
#include "kelto_core/unique_fd.hpp"

namespace kelto::platform {

namespace folder_code {
// A folder or file that is a link, not a folder or regular file, another
// user's, or a parent that changed while it was used.
inline constexpr std::string_view kInvalid = "private_folder_invalid";
// A folder or file name that is not one plain component (not empty, no
// "/" or "\\", not "." or ".."), or a missing folder on a path whose name
// is not UTF-8.
inline constexpr std::string_view kNameInvalid = "private_folder_name_invalid";
// Nothing on the path exists to start from.
inline constexpr std::string_view kNotFound = "private_folder_not_found";
inline constexpr std::string_view kIoFailed = "private_folder_io_failed";
// Another holder has the lock file.
inline constexpr std::string_view kBusy = "private_folder_busy";
// A file to publish exists already.
inline constexpr std::string_view kExists = "private_folder_exists";
// The temporary file of a write could not be created.
inline constexpr std::string_view kTemporaryUnavailable = "private_folder_temporary_unavailable";
}  // namespace folder_code

// Whether the last component of a path may be a link to a folder.
enum class Links : std::uint8_t { refuse, follow };

// The system-call core of the folder and lock operations, for callers that
// run in a signal handler: nothing here allocates, throws or takes a lock.
namespace signal_safe {

enum class FolderError : std::uint8_t { none, invalid, name_invalid, not_found, io_failed, busy };

// Opens `name` below `parent` as an owner-only folder, creating it with mode
// 0700 when missing. `name` must be one plain component; `parent` must be an
// existing real folder (not a link), the same one before and after; the
// child must be a real folder of this user and is set to 0700. Answers the
// descriptor, or -1 with `error` set.
[[nodiscard]] int open_private_child(const char* parent, const char* name, FolderError& error) noexcept;

// Opens or creates `name` below the folder as a regular file of this user
// (mode 0600, never through a link) and takes an exclusive lock on it
// without waiting. Answers the descriptor, or -1 with `error` set (busy:
// another holder has the lock).
[[nodiscard]] int lock_file_at(int folder, const char* name, FolderError& error) noexcept;

}  // namespace signal_safe

// An exclusive advisory lock (flock) on a lock file, held until released or
// destroyed; a holder that dies leaves no stale lock.
class LockFile {
 public:
  LockFile(LockFile&&) noexcept = default;
  LockFile& operator=(LockFile&& other) noexcept;
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  ~LockFile() { release(); }

  // Unlocks (a failure is ignored), then closes.
  void release() noexcept;
  [[nodiscard]] int fd() const noexcept { return fd_.get(); }

 private:
  friend class PrivateFolder;
  explicit LockFile(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

struct AtomicWrite {
  mode_t mode = 0600;
  // The temporary file's name in the same folder; empty: "." + the target's
  // name + ".tmp-" + 16 random hex digits. Only temporaries named that way
  // are cleared after a writer that died.
  std::string temporary_name;
};

// The steps of a write where a process that dies leaves the most behind.
// Test hosts stop themselves at one of them to prove what a reader finds
// after a kill there; in production no hook is set and passing a step costs
// one atomic load.
namespace crash_step {
enum class Step : std::uint8_t {
  temporary_written,  // the temporary holds every byte, not yet flushed
  temporary_synced,   // flushed and closed, not yet in place
  placed,             // renamed or linked into place, the temporary of a link not yet removed
  folder_synced,      // the write is complete
  log_rotating,       // the log is about to move over its ".previous"
  log_rotated,        // the log moved over ".previous", no new log yet
};
using Hook = void (*)(Step) noexcept;
// Test hosts only.
void set_hook(Hook hook) noexcept;
}  // namespace crash_step

struct Rotation {
  std::size_t max_bytes = 2 * 1024 * 1024;  // of the log and of its ".previous"
  std::size_t chunk_bytes = 32 * 1024;      // the largest single write
};

class PrivateFolder {
 public:
  // `name` below `parent` as an owner-only folder (signal_safe's
  // open_private_child with paths).
  [[nodiscard]] static Result<PrivateFolder> open_child(const std::filesystem::path& parent,
                                                        std::string_view name);

  // `folder` as an owner-only folder: every missing folder on its path is
  // made top-down as a private child of the one before (its name must be
  // UTF-8); the folder itself
  // must be a real folder (not a link) of this user and is set to 0700.
  // `ancestors` says whether the deepest folder that exists already may be
  // reached through a link (a data folder that the user linked elsewhere).
  [[nodiscard]] static Result<PrivateFolder> open_or_create(const std::filesystem::path& folder,
                                                            Links ancestors = Links::follow);

  // Makes every missing folder on the path top-down as a private child;
  // folders that exist are left as they are. A component that is not a
  // folder gives kInvalid.
  [[nodiscard]] static Status create_missing(const std::filesystem::path& folder,
                                             Links ancestors = Links::follow);

  // An existing folder, opened as the anchor of the files below it. Its
  // owner and mode are left as they are (a log folder may be one the user
  // shares); the files below it are private all the same.
  [[nodiscard]] static Result<PrivateFolder> open_existing(const std::filesystem::path& folder, Links links);

  PrivateFolder(PrivateFolder&&) noexcept = default;
  PrivateFolder& operator=(PrivateFolder&&) noexcept = default;
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;
  ~PrivateFolder() = default;

  [[nodiscard]] int fd() const noexcept { return fd_.get(); }
  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }

  // Whether the path still names the folder that was opened.
  [[nodiscard]] bool still_named() const;

  // Opens or creates `name` as a regular file of this user, mode 0600,
  // never through a link, for reading and writing without truncation.
  [[nodiscard]] Result<UniqueFd> open_file(std::string_view name) const;

  // Takes the lock file `name` without waiting (kBusy when it is held).
  [[nodiscard]] Result<LockFile> try_lock(std::string_view name) const;

  // Replaces `name` with `bytes` through a temporary file in this folder
  // (created exclusively, written, flushed, given the mode, renamed over the
  // target, then the folder flushed), so readers see the old file or the
  // new one, never a torn one. The temporary never outlives the call; one
  // left by a writer that died is cleared first (clear_stale_temporaries).
  // kTemporaryUnavailable when it cannot be created, kIoFailed otherwise.
  [[nodiscard]] Status write_atomic(std::string_view name, std::string_view bytes,
                                    const AtomicWrite& options = {}) const;

  // Writes `bytes` to a new file `name` through a temporary file (named as
  // write_atomic names it when `temporary_name` is empty), linked into place
  // only when `name` does not exist (kExists), so a published file is never
  // replaced nor seen half written. Temporaries left by a writer that died
  // are cleared first, so a file such a writer left with two links has one
  // again.
  [[nodiscard]] Status publish(std::string_view name, std::string_view bytes,
                               std::string_view temporary_name = {}) const;

  // Removes the temporaries of `name` ("." + name + ".tmp-" + 16 hex digits)
  // whose writer has died: a writer holds a lock on its temporary until it
  // is in place, so one that nobody holds is left over. Best effort: a
  // temporary that cannot be removed stays for the next write.
  void clear_stale_temporaries(std::string_view name) const;

  // Appends `bytes` to the log `name` under its lock file `name` + ".lock",
  // taken without waiting (kBusy: nothing is written). The log and
  // `name` + ".previous" are opened, the folder is confirmed to be still the
  // one its path names, and each file longer than the cap keeps its last
  // max_bytes; then the bytes go in chunks, and a chunk that would take the
  // log past the cap first renames the log over ".previous" and starts a new
  // one, so a writer that dies there leaves both whole.
  // Appending nothing creates and checks the files.
  [[nodiscard]] Status append_rotating(std::string_view name, std::string_view bytes,
                                       const Rotation& rotation = {}) const;

 private:
  PrivateFolder(UniqueFd fd, std::filesystem::path path, Links links)
      : fd_(std::move(fd)), path_(std::move(path)), links_(links) {}

  UniqueFd fd_;
  std::filesystem::path path_;
  Links links_ = Links::refuse;
};

// Replaces the file at `target` atomically (PrivateFolder::write_atomic in
// the target's existing folder, reached as the path says).
[[nodiscard]] Status write_atomic(const std::filesystem::path& target, std::string_view bytes,
                                  const AtomicWrite& options = {});

}  // namespace kelto::platform
