#pragma once

// Files dropped on a window, registered per window: a drop is readable once,
// and only by the window it was dropped on, so a chat window cannot read
// what the user dropped on the main window.

#include <cstddef>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelto_core/result.hpp"

namespace kelto::dropped_attachments {

inline constexpr std::string_view kNotRegistered =
    "Dropped attachment path was not registered by a file drop";
inline constexpr std::size_t kMaxAttachmentBytes = 64 * 1024 * 1024;

class Registry {
 public:
  void register_paths(const std::vector<std::filesystem::path>& paths, std::string_view window_label);
  // Takes (and so uses up) the registration of the path for that window.
  [[nodiscard]] bool take(std::string_view path, std::string_view window_label);

 private:
  std::mutex mutex_;
  std::multimap<std::string, std::string> drops_;  // path -> window label
};

// Takes the drop registration of the trimmed path for the calling window,
// then reads the file. Failures are texts: kNotRegistered, or why the file
// could not be read.
[[nodiscard]] Result<std::string> read_dropped_attachment_file(Registry& registry,
                                                               std::string_view path,
                                                               std::string_view window_label);

}  // namespace kelto::dropped_attachments
