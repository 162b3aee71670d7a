#pragma once

// Private files on a file system that other local processes may change at
// any moment: a file is opened without following a link and must then be a
// regular file of this user with exactly one link, and every later step
// proves that the path still names the file (same device and inode) that was
// opened. New files are written as exclusively created temporaries with
// random names beside their target and published by a hard link, which never
// replaces an existing name. The folders they live in are PrivateFolder's.
//
// Failures are the three codes below, or folder_code::kIoFailed for a system
// call that failed for another reason.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kelto_core/result.hpp"
#include "kelto_core/unique_fd.hpp"

namespace kelto::platform::private_file {

// A type, owner, identity, mode or name check failed: the state on disk is
// not one this code made, and it is never repaired.
inline constexpr std::string_view kInvalidState = "private_token_state_unavailable";
// A private file with a link count other than 1: a publication may be under
// way in another process.
inline constexpr std::string_view kLinkCountUnstable = "private_token_link_count_unstable";
// Eight random temporary names in a row were taken.
inline constexpr std::string_view kTemporaryNameUnavailable = "private_token_temporary_name_unavailable";

// How long readers wait for a link count to settle: this many tries, 2 ms
// apart.
inline constexpr int kLinkRetries = 20;

[[nodiscard]] std::unexpected<Reason> invalid_state();

// The path (not following a final link) and the open descriptor are both
// this user's folder, the same one, with mode exactly 0700.
[[nodiscard]] Status validate_private_directory(const std::filesystem::path& path, int anchor);

// The file `name` in the folder `folder` (a descriptor), opened for reading
// and writing without following a link: absent when nothing is there;
// kLinkCountUnstable when it has another link; kInvalidState when it is not a
// regular file of this user or changed while it was opened.
[[nodiscard]] Result<std::optional<UniqueFd>> open_existing(int folder, std::string_view name);
// open_existing, waiting up to kLinkRetries × 2 ms for the link count.
[[nodiscard]] Result<std::optional<UniqueFd>> open_existing_with_retry(int folder, std::string_view name);

// The name and the descriptor are both a regular file of this user with one
// link (kLinkCountUnstable for a second) and the same identity, with mode
// exactly 0600.
[[nodiscard]] Status validate_private(int folder, std::string_view name, int fd);

// The temporary beside `target`: "." + target + ".tmp-" + 32 random hex
// digits, created exclusively with mode 0600, checked to be private.
struct Temporary {
  std::string name;
  UniqueFd fd;
};
[[nodiscard]] Result<Temporary> create_temporary(int folder, std::string_view target);
// Whether `name` is a temporary of `target` as create_temporary makes them.
[[nodiscard]] bool is_temporary_of(std::string_view name, std::string_view target);
// Only the digits 0-9 and a-f (an empty text too), as the random and digest
// parts of these names are written.
[[nodiscard]] bool lowercase_hex(std::string_view text);

// Unlinks `name` after proving it is still the regular file of this user
// that `fd` holds (its link count is not looked at: it may be published
// under another name too). A name already gone counts as removed.
[[nodiscard]] Status remove_verified_temporary(int folder, std::string_view name, int fd);

// A file left with two links by a publisher that stopped between its link
// and its removal: removes every temporary of `target` in the folder that is
// the same file as `target` (and a private file), then syncs the folder.
// True when one was removed.
[[nodiscard]] Result<bool> remove_stranded_temporaries(int folder, std::string_view target);

// Reads the whole file from offset 0, refusing more than `max_bytes`
// (kInvalidState).
[[nodiscard]] Result<std::string> read_bounded(int fd, std::size_t max_bytes);

}  // namespace kelto::platform::private_file
