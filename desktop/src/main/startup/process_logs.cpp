#include "main/startup/process_logs.hpp"

#include <string>

#include "kelto_platform/private_folder.hpp"

namespace kelto::process_logs {

namespace {

// The start-up log answers its own codes: a missing ancestor, a folder name
// to make that is not UTF-8 and a busy lock keep theirs, everything else is
// an I/O failure.
std::unexpected<Reason> startup_failure(const Reason& reason) {
  if (reason == platform::folder_code::kBusy) return fail("startup_log_busy");
  return fail("startup_log_io_failed");
}

std::unexpected<Reason> ancestor_failure(const Reason& reason) {
  if (reason == platform::folder_code::kNotFound) return fail("startup_log_not_found");
  if (reason == platform::folder_code::kNameInvalid) return fail("startup_log_invalid_input");
  return fail("startup_log_io_failed");
}

}  // namespace

Status append_desktop_startup_log(const std::filesystem::path& given, std::string_view bytes) {
  if (given.empty()) return fail("startup_log_invalid_input");
  std::filesystem::path path = given;
  if (path.is_relative()) {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (ec) return fail("startup_log_io_failed");
    path = cwd / path;
  }
  auto folder = path.parent_path();
  auto name = path.filename().string();
  if (name.empty() || folder.empty() || folder == path) return fail("startup_log_invalid_input");

  // Each missing folder is made private, top-down; the log's folder is
  // never reached through a link.
  if (auto created = platform::PrivateFolder::create_missing(folder, platform::Links::refuse); !created) {
    return ancestor_failure(created.error());
  }
  auto anchor = platform::PrivateFolder::open_existing(folder, platform::Links::refuse);
  if (!anchor) return startup_failure(anchor.error());
  auto appended = anchor->append_rotating(name, bytes, platform::Rotation{kMaxLogBytes, kChunkBytes});
  if (!appended) return startup_failure(appended.error());
  return ok();
}

}  // namespace kelto::process_logs
