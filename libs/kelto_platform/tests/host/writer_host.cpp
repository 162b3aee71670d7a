// A writer for the crash tests: runs one write of the owner-only folder and,
// when asked, stops itself at one step of it so the test can kill it there.
//
//   kelto-platform-writer-host <atomic|publish|log> <step|none> <folder> <name> <bytes>
//
// Exit 0: written; 1: the write failed (the reason on standard error);
// 2: bad arguments.

#include <signal.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "kelto_platform/private_folder.hpp"

namespace {

using kelto::platform::crash_step::Step;

Step g_stop_at{};
bool g_stop = false;

void stop_here(Step step) noexcept {
  if (g_stop && step == g_stop_at) ::raise(SIGSTOP);
}

bool parse_step(std::string_view text, Step& step) {
  static constexpr std::pair<std::string_view, Step> kSteps[] = {
      {"temporary_written", Step::temporary_written}, {"temporary_synced", Step::temporary_synced},
      {"placed", Step::placed},                       {"folder_synced", Step::folder_synced},
      {"log_rotating", Step::log_rotating},           {"log_rotated", Step::log_rotated},
  };
  for (const auto& [name, value] : kSteps) {
    if (name == text) {
      step = value;
      return true;
    }
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kelto::platform;
  if (argc != 6) return 2;
  const std::string_view writer = argv[1];
  if (std::string_view(argv[2]) != "none") {
    if (!parse_step(argv[2], g_stop_at)) return 2;
    g_stop = true;
  }
  crash_step::set_hook(stop_here);
  auto folder = PrivateFolder::open_existing(argv[3], Links::refuse);
  if (!folder) {
    std::fprintf(stderr, "%s\n", folder.error().code().data());
    return 1;
  }
  kelto::Status written = kelto::ok();
  if (writer == "atomic") {
    written = folder->write_atomic(argv[4], argv[5]);
  } else if (writer == "publish") {
    written = folder->publish(argv[4], argv[5]);
  } else if (writer == "log") {
    // A cap small enough that the second record rotates.
    written = folder->append_rotating(argv[4], argv[5], Rotation{.max_bytes = 64, .chunk_bytes = 64});
  } else {
    return 2;
  }
  if (!written) {
    std::fprintf(stderr, "%s\n", written.error().code().data());
    return 1;
  }
  return 0;
}
