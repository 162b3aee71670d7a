#pragma once

// The browser password export a person chose for import: which kind it is,
// and its bytes, read within the import's size limit into a buffer that is
// wiped when released.

#include <cstdint>
#include <filesystem>

#include "kelto_core/result.hpp"
#include "main/commands/credential_editors.hpp"

namespace kelto::credential_commands {

inline constexpr std::uint64_t kMaxImportExportBytes = 8'388'608;

struct ImportExportFile {
  ImportSource source = ImportSource::browser_password_csv;
  WipedBytes bytes;
};

// A local path whose extension is "csv" or "zip" in any ASCII case, a file
// that can be opened and read ("credential_import_export_unavailable"
// otherwise), regular and 1 to 8,388,608 bytes long
// ("credential_import_export_size_invalid" otherwise, also for a file that
// grew past the limit while it was read).
[[nodiscard]] Result<ImportExportFile> read_import_export(const std::filesystem::path& chosen);

}  // namespace kelto::credential_commands
