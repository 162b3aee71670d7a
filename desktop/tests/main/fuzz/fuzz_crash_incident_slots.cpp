// The crash-incident folder an earlier run left: each of the eight slots
// absent, a record of any age and content, a folder, a link to a file
// outside, or a pipe (two input bytes per slot: kind and age), then one
// record written now. Only regular slot files are ever replaced or removed,
// nothing behind a link is touched, and a record that was written is in a
// slot.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "main/startup/crash_incidents.hpp"

namespace {

namespace fs = std::filesystem;
namespace incidents = kelto::crash_incidents;

constexpr std::string_view kSession = "00112233445566778899aabbccddeeff";
constexpr std::string_view kOutside = "not an incident";

const fs::path& root() {
  static const fs::path* path = [] {
    char name[] = "/tmp/kelto-fuzz-incidents-XXXXXX";
    if (::mkdtemp(name) == nullptr) __builtin_trap();
    // The scratch folder goes with the process.
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(root(), ignored);
    });
    return new fs::path(name);
  }();
  return *path;
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

fs::path slot(int n) { return root() / "crash-incidents" / ("incident-" + std::to_string(n) + ".json"); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path folder = root() / "crash-incidents";
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  if (!fs::create_directory(folder) || ::chmod(folder.c_str(), 0700) != 0) __builtin_trap();
  const fs::path outside = root() / "outside";
  std::ofstream(outside, std::ios::trunc) << kOutside;

  const time_t now = 1'700'000'000;
  enum Kind { absent, record, directory, link, pipe };
  Kind kinds[incidents::kSlots];
  for (int n = 0; n < incidents::kSlots; ++n) {
    const std::size_t at = static_cast<std::size_t>(n) * 2;
    const uint8_t kind = at < size ? data[at] : 0;
    const uint8_t age = at + 1 < size ? data[at + 1] : 0;
    kinds[n] = static_cast<Kind>(kind % 5);
    const fs::path path = slot(n);
    switch (kinds[n]) {
      case absent: break;
      case record: {
        std::ofstream(path) << "old " << n;
        ::chmod(path.c_str(), 0600);
        // Ages around the retention, in hours.
        const timespec when{now - static_cast<time_t>(age) * 3600, 0};
        const timespec times[2] = {when, when};
        ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
        break;
      }
      case directory: fs::create_directory(path); break;
      case link: fs::create_symlink(outside, path); break;
      case pipe: ::mkfifo(path.c_str(), 0600); break;
    }
  }

  const auto written = incidents::record_at(root(), kSession, "native_panic", timespec{now, 0});
  if (read_all(outside) != kOutside) __builtin_trap();
  bool found = false;
  for (int n = 0; n < incidents::kSlots; ++n) {
    const fs::path path = slot(n);
    const auto status = fs::symlink_status(path, ignored);
    switch (kinds[n]) {
      case directory:
        if (!fs::is_directory(status)) __builtin_trap();
        break;
      case link:
        if (!fs::is_symlink(status)) __builtin_trap();
        break;
      case pipe:
        if (status.type() != fs::file_type::fifo) __builtin_trap();
        break;
      default:
        if (fs::is_regular_file(status) && read_all(path).find(kSession) != std::string::npos) found = true;
        break;
    }
  }
  if (written && !found) __builtin_trap();
  return 0;
}
