#pragma once

// Process primitives shared by everything that starts, identifies, watches
// and stops child processes: spawning into an own process group with an
// explicit environment and an explicit list of inherited descriptors, the
// kernel's view of a process (/proc), process-group membership, pidfds and
// the credentials of a Unix-socket peer. Callers compose these with their own
// reason codes; failures here carry generic "process_*" codes.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kelto_core/env.hpp"
#include "kelto_core/result.hpp"
#include "kelto_core/unique_fd.hpp"

namespace kelto::platform {

enum class Stdio : std::uint8_t { inherit, null, pipe };

struct SpawnOptions {
  std::filesystem::path program;    // run as given (no PATH search)
  std::vector<std::string> args;    // argv[1...]; argv[0] is the program path
  std::optional<std::string> argv0;  // overrides argv[0]
  Environment environment;          // the child's whole environment
  std::optional<std::filesystem::path> working_directory;
  bool new_process_group = true;  // the child leads a group of its own
  // The child calls setsid before exec and so leads a session (and a group)
  // of its own; the spawn fails when setsid fails. Takes the place of
  // new_process_group.
  bool new_session = false;
  Stdio stdin_mode = Stdio::null;
  Stdio stdout_mode = Stdio::inherit;
  Stdio stderr_mode = Stdio::inherit;
  // Descriptors the child inherits: {number in the child, descriptor here}.
  // Every other descriptor of this process stays out of the child.
  std::vector<std::pair<int, int>> inherited_fds;
};

struct SpawnedChild {
  pid_t pid = -1;
  UniqueFd stdin_pipe;   // write end, when stdin_mode is pipe
  UniqueFd stdout_pipe;  // read end, when stdout_mode is pipe
  UniqueFd stderr_pipe;  // read end, when stderr_mode is pipe
};

// Fails with "process_spawn_failed" (the program could not be started);
// errno then holds the cause.
[[nodiscard]] Result<SpawnedChild> spawn(const SpawnOptions& options);

// The kernel's record of one process, from /proc/<pid>/stat.
struct ProcessStat {
  pid_t pid = 0;
  char state = '?';  // R, S, D, Z (zombie), T, t, X, ...
  pid_t parent_pid = 0;
  pid_t process_group = 0;
  pid_t session = 0;
  std::uint64_t start_ticks = 0;  // clock ticks after boot
  [[nodiscard]] bool zombie() const { return state == 'Z' || state == 'X'; }
};

// Fails with "process_not_found" when there is no such process, or
// "process_stat_unreadable".
[[nodiscard]] Result<ProcessStat> read_process_stat(pid_t pid);

// A process start time as wall-clock seconds and microseconds since the
// epoch: boot time plus the start ticks. Two observations of one process
// give the same value, so (pid, start time) identifies a process.
struct StartTime {
  std::uint64_t seconds = 0;
  std::uint64_t microseconds = 0;
  friend bool operator==(const StartTime&, const StartTime&) = default;
};
[[nodiscard]] Result<StartTime> start_time_of(const ProcessStat& stat);

// Every process currently in the group, zombies included. Fails with
// "process_group_unreadable" when /proc cannot be listed.
[[nodiscard]] Result<std::vector<pid_t>> list_process_group(pid_t group);

// A descriptor that refers to one process and becomes readable when it
// exits; it never names a reused pid. Fails with "process_not_found" or
// "process_handle_unavailable".
[[nodiscard]] Result<UniqueFd> open_pidfd(pid_t pid);
// Waits up to `timeout` for the process behind the pidfd to exit; true when
// it has.
[[nodiscard]] Result<bool> wait_pidfd(int pidfd, std::chrono::milliseconds timeout);

struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};
// The credentials of the process at the other end of a Unix-domain socket;
// fails with "process_peer_unavailable" for any other descriptor.
[[nodiscard]] Result<PeerCredentials> unix_peer_credentials(int socket_fd);

}  // namespace kelto::platform
