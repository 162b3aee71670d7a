// The report an agent shell prints for the identity probe: bytes the shell
// (and whatever runs in it) wrote to the terminal.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/terminal/command_attestation/identity.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelto::command_attestation::identity;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (bytes.empty()) return 0;
  // The first byte picks the shell and how many stages the probe asked about.
  bool zsh = (bytes[0] & 1) != 0;
  std::size_t stage_count = static_cast<std::size_t>(bytes[0] >> 1) % 4;
  bytes.remove_prefix(1);
  std::vector<Stage> stages(stage_count, Stage{"ls"});
  constexpr std::string_view token = "0123456789abcdef0123456789abcdef";
  auto report = parse_report(zsh, bytes, token, stages);
  if (!report) return 0;
  // What passes names one resolution per stage and a real process.
  if (report->resolutions.size() != stages.size() || report->pid < 2) __builtin_trap();
  for (const auto& r : report->resolutions) {
    if (r.executable && r.executable->find_first_of(std::string_view("\0\n\r", 3)) != std::string::npos) {
      __builtin_trap();
    }
  }
  (void)environment_identity_with_user(report->environment, "/tmp/kelto-terminal-sessions",
                                       "http://127.0.0.1:1", nullptr);
  return 0;
}
