#pragma once

// The session's language servers: each a child of the desktop in a process
// group of its own, on three pipes, its output gathered by two reader
// threads into bounded buffers. One lock (the manager lock) guards every
// session; it is never held while `read` sleeps, and a write into a server
// that stopped reading gives up after a bounded time, so no stop waits on a
// stuck server for longer than that.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "kelto_core/env.hpp"
#include "kelto_core/sync.hpp"
#include "kelto_core/unique_fd.hpp"
#include "kelto_platform/sandbox_runner.hpp"
#include "runtime/channel/bridge/session_services.hpp"
#include "runtime/code_intelligence/environment.hpp"
#include "runtime/terminal/output.hpp"

namespace kelto::code_intelligence {

using runtime_control::CodeResult;
using runtime_control::CodeStartRequest;
using runtime_control::CommandNetworkOwner;

inline constexpr std::size_t kMaxSessions = 8;
inline constexpr std::size_t kReadChunk = 16384;
inline constexpr std::size_t kStdoutPerResult = 1'500'000;
inline constexpr std::size_t kStderrPerResult = 262'144;
inline constexpr std::size_t kWriteLimit = 65'536;
inline constexpr std::uint64_t kReadTimeoutLimitMs = 30'000;
inline constexpr std::chrono::milliseconds kStopGrace{2000};
inline constexpr std::chrono::milliseconds kRetireGrace{250};
// How long one write may wait for a server to take its input.
inline constexpr std::chrono::milliseconds kWriteLimitTime{2000};

struct ManagerOptions {
  // The desktop's environment, read for the home folder, the cache and the
  // session folders' base.
  Environment environment = Environment::from_process();
  platform::SandboxRunnerSettings sandbox;
  std::chrono::milliseconds write_time_limit = kWriteLimitTime;
};

struct CodeSession;

class CodeIntelligenceManager final : public runtime_control::CodeIntelligenceProcessManager {
 public:
  explicit CodeIntelligenceManager(ManagerOptions options = {});
  ~CodeIntelligenceManager() override;
  CodeIntelligenceManager(const CodeIntelligenceManager&) = delete;
  CodeIntelligenceManager& operator=(const CodeIntelligenceManager&) = delete;

  [[nodiscard]] Status stop_all() override;
  [[nodiscard]] Result<CodeResult> start_with_policy(CodeStartRequest request,
                                                     runtime_control::TerminalProcessManager& terminals) override;
  [[nodiscard]] Result<CodeResult> write(std::string_view session_id, std::string bytes) override;
  [[nodiscard]] Result<CodeResult> read(std::string_view session_id, std::uint64_t timeout_ms) override;
  [[nodiscard]] Result<CodeResult> stop(std::string_view session_id) override;
  [[nodiscard]] Status stop_workspace(const CommandNetworkOwner& owner, std::string_view workspace_root) override;

  // Without a registry: a start carrying a policy cannot put it in force.
  [[nodiscard]] Result<CodeResult> start(CodeStartRequest request);
  // How many sessions `stop_workspace` stopped.
  [[nodiscard]] Result<std::size_t> stop_workspace_count(const CommandNetworkOwner& owner,
                                                         std::string_view workspace_root);
  // The process group of a session's server, for tests and diagnostics.
  [[nodiscard]] std::optional<pid_t> process_group(std::string_view session_id);

  using Sessions = std::map<std::string, std::unique_ptr<CodeSession>, std::less<>>;

 private:
  [[nodiscard]] Result<CodeResult> start_locked(CodeStartRequest request, std::filesystem::path workspace_root,
                                                std::optional<CommandNetworkOwner> owner);

  ManagerOptions options_;
  platform::SandboxRunner runner_;
  std::shared_ptr<Guarded<Sessions>> sessions_;
};

// Whether `pid` leads its own process group and that group is not ours.
[[nodiscard]] bool owns_process_group(pid_t pid);

// A valid owner identifier: 1 to 256 bytes, no control character, no
// surrounding white space, no character that changes how text is shown.
[[nodiscard]] bool valid_identity(std::string_view value);

}  // namespace kelto::code_intelligence
