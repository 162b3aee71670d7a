// The system proxy worker entries over the scripted proxy source found
// through HOME, as the desktop executable runs them over the desktop's
// settings. "worker-behaviour.json" in HOME makes the resolving worker
// misbehave in the ways its owner must survive:
//   {"mode": "oversize"}               writes one byte more than a reply may have
//   {"mode": "linger", "path": P}      leaves a child in its session (pid written to P)
//   {"mode": "replace", "path": P}     renames P over its own executable first

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "kelto_core/files.hpp"
#include "kelto_core/record.hpp"
#include "kelto_platform/system_proxy_source.hpp"
#include "runtime/terminal/system_proxy/worker.hpp"

namespace {

struct Behaviour {
  std::string mode;
  std::string path;
  static constexpr auto keys =
      kelto::json::keys(kelto::json::required("mode", &Behaviour::mode), kelto::json::defaulted("path", &Behaviour::path));
};

void misbehave(const std::filesystem::path& home) {
  auto text = kelto::files::read_bounded(home / "worker-behaviour.json", 4096);
  if (!text) return;
  auto behaviour = kelto::json::read_text<Behaviour>(*text);
  if (!behaviour) return;
  if (behaviour->mode == "oversize") {
    std::string bytes(kelto::system_proxy::worker::kMaxReply + 1, ' ');
    (void)kelto::files::write_all(STDOUT_FILENO, bytes);
    ::_exit(0);
  }
  if (behaviour->mode == "linger") {
    pid_t child = ::fork();
    if (child == 0) {
      ::close(STDIN_FILENO);
      ::close(STDOUT_FILENO);
      for (;;) ::pause();
    }
    if (FILE* f = std::fopen(behaviour->path.c_str(), "w")) {
      std::fprintf(f, "%d\n", static_cast<int>(child));
      std::fclose(f);
    }
  }
  if (behaviour->mode == "replace") {
    std::error_code error;
    auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error) std::filesystem::rename(behaviour->path, self, error);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const char* home = std::getenv("HOME");
  std::filesystem::path home_path = home != nullptr ? home : "/nonexistent";
  if (!args.empty() && args[0] == kelto::system_proxy::kResolveSwitch) misbehave(home_path);
  auto source = kelto::platform::fixture_proxy_source(home_path);
  auto [handled, status] = kelto::system_proxy::worker_entry_if_requested(args, *source);
  return handled ? status : 64;
}
