#pragma once

// The managed-lifetime handshake "kelto.managed-lifetime.v1": every managed
// service of the runtime runs under a supervisor (kelto-desktop started again
// with "--private-managed-runtime-supervisor") that proves to the desktop,
// over a private socket pair, which process it started, and tears the
// service's process group down when the desktop goes.
//
// This module holds what both sides share (frames, records, failure codes,
// process observations, the owner watch and the stop flag) and the desktop's
// half: prepare_command, LaunchHandshake::attest and WorkerIdentity::verify.
// The supervisor process itself is managed_lifetime_supervisor.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelto_core/record.hpp"
#include "kelto_core/result.hpp"
#include "kelto_core/unique_fd.hpp"
#include "kelto_platform/process.hpp"

namespace kelto::managed_lifetime_unix {

inline constexpr std::string_view kProtocol = "kelto.managed-lifetime.v1";
inline constexpr std::string_view kSupervisorSwitch = "--private-managed-runtime-supervisor";
inline constexpr std::size_t kMaxFrameBytes = 4096;
inline constexpr std::size_t kNonceHexDigits = 64;
inline constexpr std::size_t kMaxTargetArguments = 256;
inline constexpr std::size_t kMaxTargetBytes = 65'536;
inline constexpr std::chrono::seconds kFrameDeadline{5};
// The supervisor's end of the socket pair always arrives on this descriptor,
// so every descriptor above it can be closed in the child.
inline constexpr int kSupervisorDescriptor = 3;

namespace code {
inline constexpr std::string_view kTargetInvalid = "managed_runtime_target_invalid";
inline constexpr std::string_view kEntropyUnavailable = "managed_runtime_lifetime_entropy_unavailable";
inline constexpr std::string_view kChannelUnavailable = "managed_runtime_lifetime_channel_unavailable";
inline constexpr std::string_view kParentInvalid = "managed_runtime_parent_invalid";
inline constexpr std::string_view kHandshakeInvalid = "managed_runtime_handshake_invalid";
inline constexpr std::string_view kHandshakeTimeout = "managed_runtime_handshake_timeout";
inline constexpr std::string_view kHandshakeClosed = "managed_runtime_handshake_closed";
inline constexpr std::string_view kParentHandleUnavailable = "managed_runtime_parent_handle_unavailable";
inline constexpr std::string_view kParentObservationFailed = "managed_runtime_parent_observation_failed";
inline constexpr std::string_view kParentExited = "managed_runtime_parent_exited";
inline constexpr std::string_view kSignalsUnavailable = "managed_runtime_lifetime_signals_unavailable";
inline constexpr std::string_view kChildLaunchFailed = "managed_runtime_child_launch_failed";
inline constexpr std::string_view kWorkerIdentityUnavailable = "managed_runtime_worker_identity_unavailable";
inline constexpr std::string_view kWorkerIdentityChanged = "managed_runtime_worker_identity_changed";
inline constexpr std::string_view kChildIdentityUnavailable = "managed_runtime_child_identity_unavailable";
inline constexpr std::string_view kGroupNotOwned = "managed_runtime_group_not_owned";
inline constexpr std::string_view kGroupSignalFailed = "managed_runtime_group_signal_failed";
inline constexpr std::string_view kGroupObservationUnavailable = "managed_runtime_group_observation_unavailable";
inline constexpr std::string_view kGroupTeardownUnconfirmed = "managed_runtime_group_teardown_unconfirmed";
}  // namespace code

// An operating-system error that passes through unchanged: "os_error_" and
// the lower-case errno name ("os_error_epipe").
[[nodiscard]] Reason os_error(int error_number);

// ---------------------------------------------------------------- records

// A process start time as the kernel reports it: [seconds, microseconds].
struct Birth {
  std::uint64_t seconds = 0;
  std::uint64_t microseconds = 0;
  friend bool operator==(const Birth&, const Birth&) = default;
  static Status read_json(json::Value& value, Birth& out);
  void write_json(std::string& out) const;
};

struct ProcessIdentity {
  std::uint32_t pid = 0;
  std::uint32_t parent_pid = 0;
  std::uint32_t process_group = 0;
  Birth birth;
  bool live = false;  // false for a zombie (exited, not yet reaped)
  friend bool operator==(const ProcessIdentity&, const ProcessIdentity&) = default;

  // Nested in Ready and Ack, but always as an object: the frames are strict.
  static constexpr auto positional = json::Positional::refused;
  static constexpr auto keys = json::keys(json::required("pid", &ProcessIdentity::pid),
                                          json::required("parent_pid", &ProcessIdentity::parent_pid),
                                          json::required("process_group", &ProcessIdentity::process_group),
                                          json::required("birth", &ProcessIdentity::birth),
                                          json::required("live", &ProcessIdentity::live));
};

struct Hello {
  std::string protocol;
  std::string nonce;
  static constexpr auto keys = json::keys(json::required("protocol", &Hello::protocol),
                                          json::required("nonce", &Hello::nonce));
};

struct Ready {
  std::string protocol;
  std::string nonce;
  std::uint32_t supervisor_pid = 0;
  ProcessIdentity worker;
  static constexpr auto keys = json::keys(json::required("protocol", &Ready::protocol),
                                          json::required("nonce", &Ready::nonce),
                                          json::required("supervisor_pid", &Ready::supervisor_pid),
                                          json::required("worker", &Ready::worker));
};

struct Ack {
  std::string protocol;
  std::string nonce;
  ProcessIdentity worker;
  static constexpr auto keys = json::keys(json::required("protocol", &Ack::protocol),
                                          json::required("nonce", &Ack::nonce),
                                          json::required("worker", &Ack::worker));
};

// ---------------------------------------------------------------- frames

// A 4-byte big-endian length (1 to 4,096), then that many bytes of JSON.
// Fails with "managed_runtime_handshake_invalid" for a body outside 1..4,096.
[[nodiscard]] Result<std::string> encode_frame(std::string_view body);

// A record as its body; every failure is "managed_runtime_handshake_invalid".
template <class R>
[[nodiscard]] Result<R> decode_record(std::string_view body) {
  auto record = json::read_text<R>(body);
  if (!record) return fail(code::kHandshakeInvalid);
  return record;
}

class OwnerLifetime;

// Writes one frame with a 5 s send time-out; socket errors pass through.
[[nodiscard]] Status write_frame(int socket, std::string_view body);

// Reads one frame under one absolute deadline, in 100 ms slices. With an
// owner watch (supervisor side), each slice first checks that the owner is
// alive and no stop was requested ("managed_runtime_parent_exited"). A length
// outside 1..4,096 is refused before anything is allocated.
[[nodiscard]] Result<std::string> read_frame(int socket,
                                             std::chrono::steady_clock::time_point deadline,
                                             const OwnerLifetime* owner);

template <class R>
[[nodiscard]] Status write_record(int socket, const R& record) {
  return write_frame(socket, json::write(record));
}

template <class R>
[[nodiscard]] Result<R> read_record(int socket, std::chrono::steady_clock::time_point deadline,
                                    const OwnerLifetime* owner) {
  auto body = KELTO_TRY(read_frame(socket, deadline, owner));
  return decode_record<R>(body);
}

// ---------------------------------------------------------------- observations

// The kernel's view of one process; "managed_runtime_worker_identity_unavailable".
[[nodiscard]] Result<ProcessIdentity> process_identity(pid_t pid);

// Whether a child has exited, without reaping it: nothing while it runs,
// else a wait status rebuilt from the report (code c gives c * 256, a kill
// by s gives s, with a core dump s + 128). Fails with
// "managed_runtime_child_identity_unavailable".
[[nodiscard]] Result<std::optional<int>> observe_child_exit(pid_t pid);

// The supervisor's watch on its owner (a pidfd, close-on-exec), which
// becomes readable when the owner exits and never names a reused pid.
class OwnerLifetime {
 public:
  // Fails with "managed_runtime_parent_handle_unavailable", also when the
  // owner is already gone.
  [[nodiscard]] static Result<OwnerLifetime> open(pid_t owner);
  // One poll without waiting; "managed_runtime_parent_observation_failed".
  [[nodiscard]] Result<bool> exited() const;
  [[nodiscard]] int fd() const noexcept { return pidfd_.get(); }

 private:
  explicit OwnerLifetime(UniqueFd pidfd) : pidfd_(std::move(pidfd)) {}
  UniqueFd pidfd_;
};

// The supervisor's stop flag: 0, or the first stop signal received.
// request_stop is the signal handler and does nothing but one
// compare-and-swap.
void request_stop(int signal_number) noexcept;
[[nodiscard]] int stop_signal() noexcept;
void reset_stop() noexcept;

// An absolute target path without NUL, at most 256 arguments without NUL,
// at most 65,536 bytes together; "managed_runtime_target_invalid".
[[nodiscard]] Status check_target(std::string_view target, std::span<const std::string> args);

// 64 lower-case hexadecimal digits.
[[nodiscard]] bool is_nonce(std::string_view text) noexcept;

// ---------------------------------------------------------------- desktop side

// What the desktop keeps for a supervised service after the handshake.
struct WorkerIdentity {
  std::uint32_t supervisor_pid = 0;
  Birth supervisor_birth;  // observed by the desktop itself
  ProcessIdentity worker;  // as the supervisor reported it

  // Succeeds while the supervisor (the caller's child) and its worker are
  // still the processes recorded; reaps and disturbs neither. Fails with
  // "managed_runtime_worker_identity_changed",
  // "managed_runtime_worker_identity_unavailable" or
  // "managed_runtime_child_identity_unavailable".
  [[nodiscard]] Status verify(pid_t supervisor) const;
};

// The desktop's half of one launch: the nonce and the desktop's end of the
// socket pair.
class LaunchHandshake {
 public:
  LaunchHandshake(std::string nonce, UniqueFd socket)
      : nonce_(std::move(nonce)), socket_(std::move(socket)) {}

  // Runs the handshake with the supervisor just spawned (a child of this
  // process) and returns its WorkerIdentity. At most about 5 s per frame; the
  // socket is closed on every path, so a supervisor still waiting fails its
  // half and tears its group down.
  [[nodiscard]] Result<WorkerIdentity> attest(pid_t supervisor) &&;

  [[nodiscard]] const std::string& nonce() const noexcept { return nonce_; }

 private:
  std::string nonce_;
  UniqueFd socket_;
};

// The supervisor command: the desktop's own executable with the supervisor
// switch, the desktop's pid, the descriptor number, "--", the target and its
// arguments; in a new process group of its own. The caller sets the
// environment and the standard streams on `options()` (the supervisor
// passes them on to the target unchanged) and then spawns it, which closes
// the desktop's copy of the supervisor's descriptor.
class SupervisorCommand {
 public:
  SupervisorCommand(platform::SpawnOptions options, UniqueFd supervisor_end)
      : options_(std::move(options)), supervisor_end_(std::move(supervisor_end)) {}

  [[nodiscard]] platform::SpawnOptions& options() noexcept { return options_; }
  [[nodiscard]] int supervisor_descriptor() const noexcept { return supervisor_end_.get(); }

  // Spawns the supervisor and drops the command; fails with the spawn's code.
  [[nodiscard]] Result<platform::SpawnedChild> spawn() &&;

 private:
  platform::SpawnOptions options_;
  UniqueFd supervisor_end_;
};

struct PreparedCommand {
  SupervisorCommand command;
  LaunchHandshake handshake;
};

// Wraps a target command for the supervisor mode. Fails with
// "managed_runtime_target_invalid" (before any socket exists),
// "managed_runtime_lifetime_entropy_unavailable",
// "managed_runtime_lifetime_channel_unavailable" or the OS error of locating
// the own executable.
[[nodiscard]] Result<PreparedCommand> prepare_command(std::string_view target,
                                                      std::span<const std::string> args);
// The same with the supervisor executable named, for hosts whose own
// executable is not the one that carries the supervisor mode.
[[nodiscard]] Result<PreparedCommand> prepare_command(std::string_view target,
                                                      std::span<const std::string> args,
                                                      const std::filesystem::path& executable);

}  // namespace kelto::managed_lifetime_unix
