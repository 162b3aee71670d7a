// Files an earlier run left in the packaged state folder and the desktop
// reads at start-up: the runtime status record (first byte even) and a
// private token file (first byte odd). A status record is trusted only when
// it names the current session; a token file keeps a valid token and
// replaces anything else with a fresh one.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "kelto_core/env.hpp"
#include "kelto_core/json.hpp"
#include "kelto_core/shared_environment.hpp"
#include "launch/runtime_files.hpp"
#include "launch/token_lifecycle.hpp"

namespace {

namespace fs = std::filesystem;

const fs::path& folder() {
  static const fs::path* path = [] {
    char name[] = "/tmp/kelto-fuzz-state-XXXXXX";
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

bool write_private(const fs::path& path, std::string_view bytes) {
  fs::remove(path);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool whole = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  ::close(fd);
  return whole;
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

constexpr std::string_view kFresh = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelto;
  if (size == 0) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    const fs::path path = folder() / "runtime-status.json";
    if (!write_private(path, bytes)) return 0;
    SharedEnvironment env(Environment::from_entries({"KELTO_PACKAGED_RUNTIME_SESSION_ID=session-1"}));
    auto status = runtime_files::read_packaged_runtime_status(env, path);
    // Only a record of the current session comes back (the file's, or the
    // copy kept in memory from an earlier read), never a part or a repair
    // of one.
    if (status) {
      auto record = json::parse(*status);
      const auto* id = record && record->is_object() ? record->find("session_id") : nullptr;
      if (id == nullptr || !id->is_string() || id->as_string() != "session-1") __builtin_trap();
    }
    if (status) (void)runtime_files::is_current_launch_specific_failure(env, *status);
    (void)runtime_files::preserve_current_launch_failure_status(env, path);
    return 0;
  }
  const fs::path path = folder() / "local-api-token";
  if (!write_private(path, bytes)) return 0;
  auto token = token_lifecycle::ensure_private_token(path, [] { return Result<std::string>(std::string(kFresh)); });
  if (!token || !token_lifecycle::is_token_text(token->reveal())) __builtin_trap();
  // The file holds the token handed out: the one it had, or the fresh one.
  const std::string stored = read_all(path);
  if (token->reveal() != kFresh) {
    if (bytes.find(token->reveal()) == std::string_view::npos) __builtin_trap();
  } else if (stored != kFresh && bytes.find(kFresh) == std::string_view::npos) {
    __builtin_trap();
  }
  return 0;
}
