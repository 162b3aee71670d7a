#pragma once

// Private folders and files made without following links and checked for
// their owner: the building blocks of the start-up log's folders and of the
// crash incident folder.

#include <filesystem>
#include <string_view>

#include "kelto_core/result.hpp"
#include "kelto_core/unique_fd.hpp"

namespace kelto::private_token_file {

// Opens `name` under `parent` as a private folder, creating it with mode
// 0700 when missing. `name` must be one plain component; the parent must be
// an existing real folder (not a link), confirmed to be the same folder
// before and after; the child must be a real folder owned by this user, and
// is set to mode 0700. Fails with "private_folder_invalid" (bad name, not a
// folder, foreign owner, parent swapped), "private_folder_not_found" (no
// parent) or "private_folder_io_failed".
[[nodiscard]] Result<UniqueFd> prepare_private_child(const std::filesystem::path& parent,
                                                     std::string_view name);

// Opens the private lock file, or creates it exclusively with mode 0600,
// retrying the open once when another process created it first. Fails with
// "private_file_io_failed".
[[nodiscard]] Result<UniqueFd> open_private_lock(const std::filesystem::path& path);

// Creates a new file exclusively, checks that it is a regular file of this
// user with one link, and gives it mode 0600. Fails with
// "private_file_exists" when the path is taken, "private_file_invalid" when
// the checks fail, "private_file_io_failed" otherwise.
[[nodiscard]] Result<UniqueFd> create_private_temporary(const std::filesystem::path& path);

}  // namespace kelto::private_token_file
