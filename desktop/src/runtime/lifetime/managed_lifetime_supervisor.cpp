#include "runtime/lifetime/managed_lifetime_supervisor.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <limits>

#include "kelto_core/env.hpp"
#include "kelto_core/files.hpp"
#include "kelto_core/secret.hpp"
#include "kelto_platform/process.hpp"
#include "kelto_platform/process_group.hpp"
#include "runtime/lifetime/managed_lifetime_unix.hpp"

namespace kelto::managed_lifetime_unix {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kMonitorPause{20};
constexpr std::chrono::seconds kTeardownGrace{2};
constexpr int kCapabilityDescriptor = 198;
constexpr std::size_t kMaxGroupMembers = 65'536;

// A signed 32-bit decimal with an optional leading sign.
std::optional<std::int32_t> parse_i32(std::string_view text) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;
  }
  std::int32_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// Stream socket, close-on-exec so the target never inherits it, and a peer
// that is a Unix-domain socket of the same effective user.
Status verify_private_socket(int descriptor) {
  int type = 0;
  socklen_t size = sizeof type;
  if (::getsockopt(descriptor, SOL_SOCKET, SO_TYPE, &type, &size) != 0 || type != SOCK_STREAM) {
    return fail(code::kHandshakeInvalid);
  }
  int flags = ::fcntl(descriptor, F_GETFD);
  if (flags < 0 || ::fcntl(descriptor, F_SETFD, flags | FD_CLOEXEC) != 0) {
    return fail(code::kHandshakeInvalid);
  }
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  if (::getpeername(descriptor, reinterpret_cast<sockaddr*>(&peer), &length) != 0 ||
      peer.ss_family != AF_UNIX) {
    return fail(code::kHandshakeInvalid);
  }
  auto credentials = platform::unix_peer_credentials(descriptor);
  if (!credentials || credentials->uid != ::geteuid()) return fail(code::kHandshakeInvalid);
  return ok();
}

Status install_stop_handlers() {
  reset_stop();
  struct sigaction action {};
  action.sa_handler = request_stop;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a stop interrupts the waits
  sigset_t stops;
  sigemptyset(&stops);
  for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
    if (::sigaction(signal_number, &action, nullptr) != 0) return fail(code::kSignalsUnavailable);
    sigaddset(&stops, signal_number);
  }
  if (::sigprocmask(SIG_UNBLOCK, &stops, nullptr) != 0) return fail(code::kSignalsUnavailable);
  return ok();
}

Result<pid_t> start_target(const SupervisorArguments& arguments) {
  platform::SpawnOptions options;
  options.program = arguments.target;
  options.args = arguments.target_args;
  // The supervisor is single-threaded: its environment is the one the
  // desktop built for the service, passed on unchanged.
  options.environment = Environment::from_process();
  options.new_process_group = false;
  options.stdin_mode = platform::Stdio::inherit;
  options.stdout_mode = platform::Stdio::inherit;
  options.stderr_mode = platform::Stdio::inherit;
  // The one descriptor beyond the standard streams a target may be given:
  // the managed backend's computer-use capability channel. The desktop
  // passes nothing else above 3, so it is there only when meant.
  if (::fcntl(kCapabilityDescriptor, F_GETFD) != -1) {
    options.inherited_fds = {{kCapabilityDescriptor, kCapabilityDescriptor}};
  }
  auto child = platform::spawn(options);
  if (!child) return fail(code::kChildLaunchFailed);
  return child->pid;
}

// The supervisor's half of the handshake, after the target started.
Status supervisor_handshake(int socket, const std::string& nonce, pid_t target,
                            const OwnerLifetime& owner) {
  auto self = static_cast<std::uint32_t>(::getpid());
  auto worker = KELTO_TRY(process_identity(target));
  if (!worker.live || worker.parent_pid != self || worker.process_group != self) {
    return fail(code::kWorkerIdentityChanged);
  }
  KELTO_TRY_STATUS(write_record(socket, Ready{std::string(kProtocol), nonce, self, worker}));
  auto ack = KELTO_TRY(read_record<Ack>(socket, Clock::now() + kFrameDeadline, &owner));
  if (ack.protocol != kProtocol || !constant_time_equal(ack.nonce, nonce) || ack.worker != worker) {
    return fail(code::kHandshakeInvalid);
  }
  return ok();
}

// Whether the supervisor's group holds no live process but the supervisor.
Result<bool> group_is_empty() {
  pid_t self = ::getpid();
  auto members = platform::list_process_group(self);
  if (!members || members->size() > kMaxGroupMembers) {
    return fail(code::kGroupObservationUnavailable);
  }
  bool found_self = false;
  bool others = false;
  for (pid_t member : *members) {
    if (member <= 1) continue;
    auto identity = KELTO_TRY(process_identity(member));
    if (!identity.live) continue;
    if (identity.process_group != static_cast<std::uint32_t>(self)) {
      return fail(code::kGroupObservationUnavailable);
    }
    if (member == self) {
      found_self = true;
    } else {
      others = true;
    }
  }
  if (!found_self) return fail(code::kGroupObservationUnavailable);
  return !others;
}

// The supervisor's answers for the platform's failures with its own group.
constexpr platform::GroupCodes kOwnGroupCodes{
    .not_owned = code::kGroupNotOwned,
    .parent_collision = code::kGroupNotOwned,
    .invalid = code::kGroupNotOwned,
    .signal_failed = code::kGroupSignalFailed,
    .teardown_unconfirmed = code::kGroupTeardownUnconfirmed,
    .leader_unobservable = code::kGroupObservationUnavailable,
    .leader_survived = code::kGroupTeardownUnconfirmed,
};

// Signals the supervisor's own group, which it must lead.
Status signal_own_group(int signal) {
  auto group = platform::ProcessGroup::own();
  if (!group) return fail(kOwnGroupCodes.map(group.error()));
  auto sent = group->signal(signal);
  if (!sent) return fail(kOwnGroupCodes.map(sent.error()));
  return ok();
}

// The exit code of a wait status rebuilt by observe_child_exit: code c for
// an exit with c, 128 + s for a death by signal s (with or without a core).
int exit_code_of(int rebuilt_status) {
  int signal_number = rebuilt_status & 0x7F;
  return signal_number == 0 ? (rebuilt_status >> 8) & 0xFF : 128 + signal_number;
}

// Waits up to one monitoring pause, waking at once when the owner or the
// target exits; descriptors already seen to fire are left out so the pause
// stays a pause.
void pause_turn(const OwnerLifetime& owner, bool owner_gone, int target_pidfd, bool target_gone) {
  pollfd fds[2];
  nfds_t count = 0;
  if (!owner_gone) fds[count++] = pollfd{owner.fd(), POLLIN, 0};
  if (!target_gone && target_pidfd >= 0) fds[count++] = pollfd{target_pidfd, POLLIN, 0};
  ::poll(fds, count, static_cast<int>(kMonitorPause.count()));
}

Result<int> monitor(pid_t target, const OwnerLifetime& owner, bool handshake_ok) {
  std::optional<Clock::time_point> teardown_started;
  auto start_teardown = [&] {
    if (!teardown_started) teardown_started = Clock::now();
  };
  if (!handshake_ok) start_teardown();
  auto target_pidfd = platform::open_pidfd(target);
  bool owner_gone = false;
  bool term_sent = false;
  std::optional<int> exit_code;

  for (;;) {
    if (stop_signal() == 0) {
      auto gone = owner.exited();
      if (!gone || *gone) {
        owner_gone = true;
        start_teardown();
      }
    } else {
      start_teardown();
    }

    if (!exit_code) {
      auto observed = observe_child_exit(target);
      if (!observed) {
        start_teardown();
      } else if (*observed) {
        exit_code = exit_code_of(**observed);
        start_teardown();
      }
    }
    if (!teardown_started) {
      pause_turn(owner, owner_gone, target_pidfd ? target_pidfd->get() : -1, exit_code.has_value());
      continue;
    }

    if (!term_sent) {
      term_sent = true;
      // Reaches the supervisor too; its handler only records the stop.
      KELTO_TRY_STATUS(signal_own_group(SIGTERM));
    }

    if (exit_code) {
      auto empty = group_is_empty();  // a failed scan is retried next turn
      if (empty && *empty) {
        int status = 0;
        while (::waitpid(target, &status, 0) < 0) {
          if (errno != EINTR) return fail(os_error(errno));
        }
        return *exit_code;
      }
    }

    if (Clock::now() - *teardown_started >= kTeardownGrace) {
      KELTO_TRY_STATUS(signal_own_group(SIGKILL));
      return fail(code::kGroupTeardownUnconfirmed);
    }
    pause_turn(owner, owner_gone, target_pidfd ? target_pidfd->get() : -1, exit_code.has_value());
  }
}

Result<int> supervise(const SupervisorArguments& arguments, const OwnerLifetime& owner) {
  KELTO_TRY_STATUS(install_stop_handlers());
  int socket = arguments.descriptor;
  auto hello = KELTO_TRY(read_record<Hello>(socket, Clock::now() + kFrameDeadline, &owner));
  if (hello.protocol != kProtocol || !is_nonce(hello.nonce)) return fail(code::kHandshakeInvalid);
  bool gone = KELTO_TRY(owner.exited());
  if (gone || stop_signal() != 0) return fail(code::kHandshakeInvalid);

  pid_t target = KELTO_TRY(start_target(arguments));
  // From here on the target runs: a failed handshake is torn down, not left.
  auto handshake = supervisor_handshake(socket, hello.nonce, target, owner);
  return monitor(target, owner, handshake.has_value());
}

}  // namespace

Result<SupervisorArguments> parse_supervisor_arguments(std::span<const std::string_view> after_switch) {
  if (after_switch.size() < 4) return fail(code::kHandshakeInvalid);
  auto owner = parse_i32(after_switch[0]);
  if (!owner || *owner < 2) return fail(code::kParentInvalid);
  auto descriptor = parse_i32(after_switch[1]);
  if (!descriptor || *descriptor < 3) return fail(code::kHandshakeInvalid);
  if (after_switch[2] != "--") return fail(code::kHandshakeInvalid);
  SupervisorArguments arguments;
  arguments.owner = *owner;
  arguments.descriptor = *descriptor;
  arguments.target = std::string(after_switch[3]);
  for (auto arg : after_switch.subspan(4)) arguments.target_args.emplace_back(arg);
  KELTO_TRY_STATUS(check_target(arguments.target, arguments.target_args));
  return arguments;
}

Result<int> run_supervisor(const SupervisorArguments& arguments) {
  if (::getppid() != arguments.owner || ::getpgrp() != ::getpid()) {
    return fail(code::kParentInvalid);
  }
  auto owner = KELTO_TRY(OwnerLifetime::open(arguments.owner));
  // The owner may have gone between the first check and the watch.
  if (::getppid() != arguments.owner) return fail(code::kParentExited);
  if (KELTO_TRY(owner.exited())) return fail(code::kParentExited);
  KELTO_TRY_STATUS(verify_private_socket(arguments.descriptor));
  return supervise(arguments, owner);
}

std::optional<int> run_if_requested(int argc, char** argv) {
  if (argc < 2 || argv == nullptr || argv[1] == nullptr ||
      std::string_view(argv[1]) != kSupervisorSwitch) {
    return std::nullopt;
  }
  std::vector<std::string_view> after_switch;
  for (int i = 2; i < argc; ++i) after_switch.emplace_back(argv[i]);
  auto arguments = parse_supervisor_arguments(after_switch);
  auto result = arguments ? run_supervisor(*arguments) : Result<int>(std::unexpected(arguments.error()));
  if (result) return *result;
  (void)files::write_all(STDERR_FILENO, kUnavailableLine);
  return kSupervisorFailureExit;
}

}  // namespace kelto::managed_lifetime_unix
