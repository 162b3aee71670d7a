#include "runtime/lifetime/managed_lifetime_unix.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

#include "kelto_core/secret.hpp"
#include "kelto_core/text.hpp"
#include "kelto_platform/socket_io.hpp"

namespace kelto::managed_lifetime_unix {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kReadSlice{100};
constexpr std::chrono::seconds kSendTimeout{5};

std::atomic<int> g_stop{0};
static_assert(std::atomic<int>::is_always_lock_free, "the stop flag is set from a signal handler");

bool set_socket_timeout(int socket, int option, std::chrono::microseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1'000'000);
  tv.tv_usec = static_cast<suseconds_t>(timeout.count() % 1'000'000);
  return ::setsockopt(socket, SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

// Fills the buffer before the deadline, in receive slices of 100 ms.
Status read_checked(int socket, std::span<char> buffer, Clock::time_point deadline,
                    const OwnerLifetime* owner) {
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    if (Clock::now() >= deadline) return fail(code::kHandshakeTimeout);
    if (owner != nullptr) {
      bool gone = KELTO_TRY(owner->exited());
      if (gone || stop_signal() != 0) return fail(code::kParentExited);
    }
    ssize_t n = ::recv(socket, buffer.data() + filled, buffer.size() - filled, 0);
    if (n > 0) {
      filled += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) return fail(code::kHandshakeClosed);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ETIMEDOUT) continue;
    return fail(os_error(errno));
  }
  return ok();
}

}  // namespace

Reason os_error(int error_number) {
  std::string code = "os_error_";
  if (const char* name = ::strerrorname_np(error_number); name != nullptr) {
    for (const char* c = name; *c != '\0'; ++c) {
      code.push_back(text::ascii_lower(*c));
    }
  } else {
    code += std::to_string(error_number);
  }
  return Reason(std::move(code));
}

// ---------------------------------------------------------------- records

Status Birth::read_json(json::Value& value, Birth& out) {
  if (!value.is_array()) return fail("json_type_invalid");
  auto& parts = value.as_array();
  if (parts.size() != 2) return fail("json_array_length_invalid");
  KELTO_TRY_STATUS(json::Codec<std::uint64_t>::read(parts[0], out.seconds));
  KELTO_TRY_STATUS(json::Codec<std::uint64_t>::read(parts[1], out.microseconds));
  return ok();
}

void Birth::write_json(std::string& out) const {
  out.push_back('[');
  json::append_unsigned(out, seconds);
  out.push_back(',');
  json::append_unsigned(out, microseconds);
  out.push_back(']');
}

// ---------------------------------------------------------------- frames

Result<std::string> encode_frame(std::string_view body) {
  if (body.empty() || body.size() > kMaxFrameBytes) return fail(code::kHandshakeInvalid);
  std::string frame;
  frame.reserve(4 + body.size());
  auto length = static_cast<std::uint32_t>(body.size());
  for (int shift = 24; shift >= 0; shift -= 8) {
    frame.push_back(static_cast<char>((length >> shift) & 0xFF));
  }
  frame.append(body);
  return frame;
}

Status write_frame(int socket, std::string_view body) {
  auto frame = KELTO_TRY(encode_frame(body));
  if (!set_socket_timeout(socket, SO_SNDTIMEO, kSendTimeout)) return fail(os_error(errno));
  // A peer that went away is an error value, not SIGPIPE.
  if (!platform::send_all(socket, frame)) return fail(os_error(errno));
  return ok();
}

Result<std::string> read_frame(int socket, Clock::time_point deadline, const OwnerLifetime* owner) {
  if (!set_socket_timeout(socket, SO_RCVTIMEO, kReadSlice)) return fail(os_error(errno));
  std::array<char, 4> header{};
  KELTO_TRY_STATUS(read_checked(socket, header, deadline, owner));
  std::uint32_t length = 0;
  for (char c : header) length = (length << 8) | static_cast<unsigned char>(c);
  if (length == 0 || length > kMaxFrameBytes) return fail(code::kHandshakeInvalid);
  std::string body(length, '\0');
  KELTO_TRY_STATUS(read_checked(socket, body, deadline, owner));
  return body;
}

// ---------------------------------------------------------------- observations

Result<ProcessIdentity> process_identity(pid_t pid) {
  auto stat = platform::read_process_stat(pid);
  if (!stat || stat->pid != pid) return fail(code::kWorkerIdentityUnavailable);
  auto start = platform::start_time_of(*stat);
  if (!start) return fail(code::kWorkerIdentityUnavailable);
  ProcessIdentity identity;
  identity.pid = static_cast<std::uint32_t>(stat->pid);
  identity.parent_pid = static_cast<std::uint32_t>(stat->parent_pid);
  identity.process_group = static_cast<std::uint32_t>(stat->process_group);
  identity.birth = Birth{start->seconds, start->microseconds};
  identity.live = !stat->zombie();
  return identity;
}

Result<std::optional<int>> observe_child_exit(pid_t pid) {
  siginfo_t info{};
  for (;;) {
    info = siginfo_t{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) break;
    if (errno == EINTR) continue;
    return fail(code::kChildIdentityUnavailable);
  }
  if (info.si_pid == 0) return std::optional<int>{};  // still running
  if (info.si_pid != pid) return fail(code::kChildIdentityUnavailable);
  switch (info.si_code) {
    case CLD_EXITED: return std::optional<int>{(info.si_status & 0xFF) << 8};
    case CLD_KILLED: return std::optional<int>{info.si_status};
    case CLD_DUMPED: return std::optional<int>{info.si_status + 128};
    default: return fail(code::kChildIdentityUnavailable);
  }
}

Result<OwnerLifetime> OwnerLifetime::open(pid_t owner) {
  auto pidfd = platform::open_pidfd(owner);
  if (!pidfd) return fail(code::kParentHandleUnavailable);
  return OwnerLifetime(std::move(*pidfd));
}

Result<bool> OwnerLifetime::exited() const {
  pollfd p{pidfd_.get(), POLLIN, 0};
  int n = ::poll(&p, 1, 0);
  if (n < 0) {
    if (errno == EINTR) return false;
    return fail(code::kParentObservationFailed);
  }
  if (n == 0) return false;
  // A pidfd reports its process's exit as readable (and hung up once the
  // process is reaped); anything else is not an exit.
  if ((p.revents & POLLIN) != 0 && (p.revents & (POLLERR | POLLNVAL)) == 0) return true;
  return fail(code::kParentObservationFailed);
}

void request_stop(int signal_number) noexcept {
  int expected = 0;
  g_stop.compare_exchange_strong(expected, signal_number);
}

int stop_signal() noexcept { return g_stop.load(); }

void reset_stop() noexcept { g_stop.store(0); }

Status check_target(std::string_view target, std::span<const std::string> args) {
  if (!target.starts_with('/') || target.find('\0') != std::string_view::npos) {
    return fail(code::kTargetInvalid);
  }
  if (args.size() > kMaxTargetArguments) return fail(code::kTargetInvalid);
  std::size_t total = target.size();
  for (const auto& arg : args) {
    if (arg.find('\0') != std::string::npos) return fail(code::kTargetInvalid);
    total += arg.size();
  }
  if (total > kMaxTargetBytes) return fail(code::kTargetInvalid);
  return ok();
}

bool is_nonce(std::string_view text) noexcept {
  return text.size() == kNonceHexDigits && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// ---------------------------------------------------------------- desktop side

Status WorkerIdentity::verify(pid_t supervisor) const {
  if (supervisor <= 0 || static_cast<std::uint32_t>(supervisor) != supervisor_pid) {
    return fail(code::kWorkerIdentityChanged);
  }
  // An exit alone is not the failure here: the zombie checks below see it.
  KELTO_TRY_STATUS(observe_child_exit(supervisor));
  auto current_supervisor = KELTO_TRY(process_identity(supervisor));
  auto current_worker = KELTO_TRY(process_identity(static_cast<pid_t>(worker.pid)));
  bool same = current_supervisor.live &&
              current_supervisor.process_group == supervisor_pid &&
              current_supervisor.parent_pid == static_cast<std::uint32_t>(::getpid()) &&
              current_supervisor.birth == supervisor_birth &&
              current_worker.parent_pid == worker.parent_pid &&
              current_worker.process_group == worker.process_group &&
              worker.parent_pid == supervisor_pid && worker.process_group == supervisor_pid &&
              current_worker.live == worker.live && current_worker.live &&
              current_worker.birth == worker.birth;
  if (!same) return fail(code::kWorkerIdentityChanged);
  return ok();
}

Result<WorkerIdentity> LaunchHandshake::attest(pid_t supervisor) && {
  UniqueFd socket = std::move(socket_);  // closed on every path
  std::string nonce = std::move(nonce_);
  KELTO_TRY_STATUS(write_record(socket.get(), Hello{std::string(kProtocol), nonce}));
  auto ready = KELTO_TRY(read_record<Ready>(socket.get(), Clock::now() + kFrameDeadline, nullptr));
  if (ready.protocol != kProtocol || !constant_time_equal(ready.nonce, nonce) || supervisor <= 0 ||
      ready.supervisor_pid != static_cast<std::uint32_t>(supervisor)) {
    return fail(code::kHandshakeInvalid);
  }
  auto observed = KELTO_TRY(process_identity(supervisor));
  WorkerIdentity identity{ready.supervisor_pid, observed.birth, ready.worker};
  KELTO_TRY_STATUS(identity.verify(supervisor));
  KELTO_TRY_STATUS(write_record(socket.get(), Ack{std::string(kProtocol), nonce, ready.worker}));
  KELTO_TRY_STATUS(identity.verify(supervisor));
  return identity;
}

Result<platform::SpawnedChild> SupervisorCommand::spawn() && {
  UniqueFd supervisor_end = std::move(supervisor_end_);  // the desktop's copy goes either way
  return platform::spawn(options_);
}

namespace {

// Moves a descriptor to a number of 3 or above, close-on-exec, closing the
// original.
Result<UniqueFd> lift_descriptor(int fd) {
  UniqueFd original(fd);
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return fail(code::kChannelUnavailable);
  return UniqueFd(moved);
}

Result<std::filesystem::path> own_executable() {
  std::array<char, PATH_MAX> buffer{};
  ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
  if (n < 0) return fail(os_error(errno));
  if (static_cast<std::size_t>(n) >= buffer.size()) return fail(os_error(ENAMETOOLONG));
  return std::filesystem::path(std::string(buffer.data(), static_cast<std::size_t>(n)));
}

}  // namespace

Result<PreparedCommand> prepare_command(std::string_view target, std::span<const std::string> args) {
  KELTO_TRY_STATUS(check_target(target, args));
  auto executable = KELTO_TRY(own_executable());
  return prepare_command(target, args, executable);
}

Result<PreparedCommand> prepare_command(std::string_view target, std::span<const std::string> args,
                                        const std::filesystem::path& executable) {
  KELTO_TRY_STATUS(check_target(target, args));
  auto nonce = fresh_token(kNonceHexDigits / 2);
  if (!nonce) return fail(code::kEntropyUnavailable);

  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    return fail(code::kChannelUnavailable);
  }
  auto desktop_end = lift_descriptor(pair[0]);
  auto supervisor_end = lift_descriptor(pair[1]);
  if (!desktop_end || !supervisor_end) return fail(code::kChannelUnavailable);

  platform::SpawnOptions options;
  options.program = executable;
  options.args = {std::string(kSupervisorSwitch), std::to_string(::getpid()),
                  std::to_string(kSupervisorDescriptor), "--", std::string(target)};
  options.args.insert(options.args.end(), args.begin(), args.end());
  options.new_process_group = true;
  // The child sees the supervisor's end as descriptor 3 with close-on-exec
  // cleared; every other descriptor of the desktop stays out of it.
  options.inherited_fds = {{kSupervisorDescriptor, supervisor_end->get()}};
  return PreparedCommand{SupervisorCommand(std::move(options), std::move(*supervisor_end)),
                         LaunchHandshake(std::move(*nonce), std::move(*desktop_end))};
}

}  // namespace kelto::managed_lifetime_unix
