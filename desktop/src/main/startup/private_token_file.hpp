#pragma once

// Private folders made without following links and checked for their
// owner: the start-up log's missing ancestors are made with it.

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

}  // namespace kelto::private_token_file
