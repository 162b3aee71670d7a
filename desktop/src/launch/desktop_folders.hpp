#pragma once

// Where the desktop keeps its own small files when the person has not said
// otherwise: the start-up log, window placement and crash incidents with
// the state, the background preference with the configuration, each in the
// application's XDG folder ("kelto", "kelto-dev" for a development build).
//
// The folder settings win exactly where they won before: a data root that
// is set (KELTO_PACKAGED_DATA_ROOT when packaged, KELTO_HOME, KELTO_DATA_ROOT)
// holds the log, placement and preference as it always did, and an
// application state folder that is set (KELTO_APP_STATE_DIR, and when
// packaged KELTO_PACKAGED_APP_STATE_DIR) holds the crash incidents. Only
// the defaults moved; files found at an earlier default are brought over
// once at start-up.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "kelto_core/env.hpp"

namespace kelto::desktop_folders {

enum class Kind : std::uint8_t {
  state,   // start-up log, window placement
  config,  // background preference
};

// "kelto" when packaged, "kelto-dev" for a development build.
[[nodiscard]] std::string_view app_folder(bool packaged);

// The data root an earlier version used by default, below HOME, where the
// files of the state and config folders are looked for once.
[[nodiscard]] std::optional<std::filesystem::path> earlier_data_root(const Environment& env, bool packaged);

// The data root the person set, if any.
[[nodiscard]] std::optional<std::filesystem::path> data_root_set(const Environment& env, bool packaged);

// The root of the files of `kind`: the data root set, else the
// application's XDG folder; none without either.
[[nodiscard]] std::optional<std::filesystem::path> root(const Environment& env, bool packaged, Kind kind);

// Whether an application state folder is set; then crash incidents stay in
// it, otherwise they go to the state folder.
[[nodiscard]] bool app_state_set(const Environment& env, bool packaged);

// The application's XDG state folder, whatever is set.
[[nodiscard]] std::optional<std::filesystem::path> state_folder(const Environment& env, bool packaged);

// Makes the state folder (owner-only) when any file of the desktop goes
// there, so that the writers that never re-create a removed folder (the
// placement file, crash incidents) can write on a first start.
void prepare_state_folder(const Environment& env, bool packaged);

// Brings the files of earlier default places to the current ones, once:
// HOME/Library/Application Support/<product> to the XDG data folder, the
// log, placement and preference from HOME/.kelto (or .kelto-dev) to the
// state and configuration folders, and crash incidents from the data
// folder to the state folder. Each move is skipped where a setting names
// the folder. Failures leave the old files where they are.
void adopt_earlier_files(const Environment& env, bool packaged);

// The desktop's own XDG folders (state, configuration, cache) that a
// removal of the application's data deletes. Folders named by a setting
// may be shared with other things and are never listed.
[[nodiscard]] std::vector<std::filesystem::path> own_folders(const Environment& env, bool packaged);

}  // namespace kelto::desktop_folders
