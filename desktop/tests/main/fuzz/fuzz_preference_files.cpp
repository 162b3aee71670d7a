// The preference files the desktop reads at start-up, which anything running
// as the user could have written: the window placement file (first byte
// even) and the background preference (first byte odd). Placements that
// read are valid, fit a screen, and are written to a file that reads back
// to the same placements.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "main/integration/desktop_background.hpp"
#include "main/window/window_placement.hpp"

namespace {

namespace fs = std::filesystem;
namespace placement = kelto::window_placement;

const fs::path& folder() {
  static const fs::path* path = [] {
    char name[] = "/tmp/kelto-fuzz-preferences-XXXXXX";
    if (::mkdtemp(name) == nullptr) __builtin_trap();
    // The scratch folder goes with the process.
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(folder(), ignored);
    });
    return new fs::path(name);
  }();
  return *path;
}

bool write_file(const fs::path& path, std::string_view bytes) {
  fs::remove(path);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool whole = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  ::close(fd);
  return whole;
}

bool finite(const placement::RestoredPlacement& p) {
  return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.width) && std::isfinite(p.height) &&
         p.width > 0 && p.height > 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 1) {
    const fs::path path = folder() / "background.json";
    if (write_file(path, bytes)) (void)kelto::desktop_background::read_keep_running(path);
    return 0;
  }
  const fs::path path = folder() / "window-placement.json";
  if (!write_file(path, bytes)) return 0;
  const placement::Placements saved = placement::read_saved(path);
  const placement::Rect screen{0, 0, 1920, 1080};
  for (const auto& [kind, where] : saved) {
    if (!placement::valid(where)) __builtin_trap();
    if (!finite(placement::restore(kind, where, {screen}, screen))) __builtin_trap();
  }
  if (saved.empty()) return 0;
  if (!write_file(path, placement::serialize(saved)) || placement::read_saved(path) != saved) __builtin_trap();
  return 0;
}
