#pragma once

// One agent shell's process session: the leader captured right after the
// launch, the idle helpers recorded once the shell is ready, and the shell's
// own process (the network command host) whose descendants are the session's
// commands. Every operation reads the process table afresh and verifies the
// leader before it acts; nothing is reaped and the leader is never
// signalled here.
//
// Failures are terminal reason codes: "terminal_process_group_invalid" (the
// anchor no longer names the captured process), "terminal_status_unavailable"
// (the process table could not be read consistently), "terminal_stop_failed"
// (a signal could not be delivered), and the shell resolution's own code.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kelto_core/result.hpp"
#include "kelto_platform/process_control.hpp"

namespace kelto::process_control {

using platform::NetworkHostFile;
using platform::ProcessAnchor;

// These two carry the terminal codes; the platform functions of the same
// names (found by argument lookup on ProcessAnchor) carry neutral ones, so
// callers name this namespace.
// Every process id, at least 2, ascending and distinct.
[[nodiscard]] Result<std::vector<pid_t>> process_ids();
[[nodiscard]] Status verify_process_anchor(const ProcessAnchor& anchor);

// The executable that really runs for a shell named by `program`: the
// trusted shell it resolves to, or for "/bin/sh" the shell its root-owned
// link names.
[[nodiscard]] Result<std::filesystem::path> network_host_execution_path(std::string_view program);
[[nodiscard]] Result<NetworkHostFile> network_host_file(const std::filesystem::path& path);

// The process that runs the shell executable.
struct NetworkHost {
  std::string program_path;
  std::filesystem::path execution_path;
  ProcessAnchor host;
  NetworkHostFile file;

  // Still the same process in session `session`, still running the same
  // executable file.
  [[nodiscard]] Status revalidate(pid_t session) const;
};

class SessionMembership {
 public:
  [[nodiscard]] static Result<SessionMembership> capture(pid_t leader);

  [[nodiscard]] const ProcessAnchor& leader() const noexcept { return leader_; }
  [[nodiscard]] const std::vector<ProcessAnchor>& idle_helpers() const noexcept { return idle_helpers_; }
  [[nodiscard]] const std::optional<NetworkHost>& network_host() const noexcept { return network_host_; }

  // The live members other than the leader, in pid order.
  [[nodiscard]] Result<std::vector<ProcessAnchor>> live_members() const;
  // Records the live members and the leader as the idle helpers and clears
  // the network host; unchanged on failure.
  [[nodiscard]] Status capture_idle_helpers();
  // Finds the one idle helper that runs the shell executable.
  [[nodiscard]] Status capture_network_command_host(std::string_view program_path);
  // SIGKILL with `force`, else SIGTERM, to every live member but the leader.
  [[nodiscard]] Status signal_children(bool force) const;
  [[nodiscard]] Result<bool> has_live_children() const;

 private:
  explicit SessionMembership(ProcessAnchor leader) : leader_(leader) {}

  std::vector<ProcessAnchor> idle_helpers_;
  std::optional<NetworkHost> network_host_;
  ProcessAnchor leader_;
};

// The memory watch of one session: kills its largest member (never the
// leader) while all of them together hold more than the limit.
class MemoryWatchAnchor {
 public:
  explicit MemoryWatchAnchor(ProcessAnchor leader) : anchor_(leader) {}
  [[nodiscard]] Result<bool> enforce(std::uint64_t limit_bytes) const;

 private:
  platform::MemoryWatchAnchor anchor_;
};

}  // namespace kelto::process_control
