#pragma once

// A virtual X display for tests: Xvfb started on a display number it picks
// itself (-displayfd), in its own process group, stopped with its group
// when the object goes.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace kelto::testing {

class XvfbDisplay {
 public:
  // The X server program, when installed.
  static std::optional<std::filesystem::path> server();

  explicit XvfbDisplay(const std::filesystem::path& program, const std::string& screen = "1280x800x24");
  XvfbDisplay(const XvfbDisplay&) = delete;
  XvfbDisplay& operator=(const XvfbDisplay&) = delete;
  ~XvfbDisplay();

  [[nodiscard]] bool started() const { return !name_.empty(); }
  // ":<number>", the value for DISPLAY.
  [[nodiscard]] const std::string& name() const { return name_; }
  [[nodiscard]] const std::string& error() const { return error_; }

 private:
  pid_t pid_ = -1;
  std::string name_;
  std::string error_;
};

}  // namespace kelto::testing
