#include "main/window/dropped_attachments.hpp"

#include "kelto_core/env.hpp"
#include "kelto_core/files.hpp"

namespace kelto::dropped_attachments {

void Registry::register_paths(const std::vector<std::filesystem::path>& paths,
                              std::string_view window_label) {
  std::lock_guard lock(mutex_);
  for (const auto& p : paths) drops_.emplace(p.string(), std::string(window_label));
}

bool Registry::take(std::string_view path, std::string_view window_label) {
  std::lock_guard lock(mutex_);
  auto [first, last] = drops_.equal_range(std::string(path));
  for (auto it = first; it != last; ++it) {
    if (it->second == window_label) {
      drops_.erase(it);
      return true;
    }
  }
  return false;
}

Result<std::string> read_dropped_attachment_file(Registry& registry, std::string_view path,
                                                 std::string_view window_label) {
  auto trimmed = trim_unicode_whitespace(path);
  if (!trimmed || !registry.take(*trimmed, window_label)) return fail(kNotRegistered);
  auto bytes = files::read_bounded(*trimmed, kMaxAttachmentBytes);
  if (!bytes) {
    const auto& code = bytes.error().code();
    if (code == "file_too_large") return fail("Dropped attachment file is too large");
    if (code == "file_not_found") return fail("Dropped attachment file was not found");
    if (code == "file_not_regular") return fail("Dropped attachment path is not a file");
    return fail("Dropped attachment file could not be read");
  }
  return bytes;
}

}  // namespace kelto::dropped_attachments
