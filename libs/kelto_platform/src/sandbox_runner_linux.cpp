#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>

#include "kelto_platform/sandbox_handoff.hpp"
#include "kelto_platform/sandbox_listener_step.hpp"
#include "kelto_platform/sandbox_runner.hpp"

namespace kelto::platform {

std::vector<std::pair<int, int>> SandboxLaunch::inherited_fds() const {
  std::vector<std::pair<int, int>> fds;
  fds.reserve(child_fds.size());
  for (const auto& [number, fd] : child_fds) fds.emplace_back(number, fd.get());
  return fds;
}

namespace {

std::optional<long> read_sysctl(const char* path) {
  std::ifstream in(path);
  long value = 0;
  if (!(in >> value)) return std::nullopt;
  return value;
}

// What the kernel says when this process asks for the namespaces bubblewrap
// needs, in a throwaway child: a user and a mount namespace, and one
// privileged operation inside them (a security module may allow the
// namespace yet strip its capabilities, which only the operation shows).
enum class UsernsProbe : std::uint8_t { works, denied, disabled };

UsernsProbe probe_user_namespace() {
  const pid_t child = ::fork();
  if (child < 0) return UsernsProbe::denied;
  if (child == 0) {
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) ::_exit(errno == ENOSPC ? 2 : 1);
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(1);
    ::_exit(0);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return UsernsProbe::denied;
  }
  if (!WIFEXITED(status)) return UsernsProbe::denied;
  switch (WEXITSTATUS(status)) {
    case 0:
      return UsernsProbe::works;
    case 2:
      return UsernsProbe::disabled;
    default:
      return UsernsProbe::denied;
  }
}

Result<UniqueFd> memfd(const char* name) {
  // Not close-on-exec would leak it into the caller's other children; the
  // spawn duplicates it onto the child's number, which drops the flag there.
  UniqueFd fd(::memfd_create(name, MFD_CLOEXEC));
  if (!fd) return fail(kSandboxUnavailable);
  return fd;
}

struct SeccompContext {
  void operator()(scmp_filter_ctx context) const { seccomp_release(context); }
};

// The filter, compiled to the kernel's program, in a memfd read from the
// start. Integer arguments are compared on their low 32 bits only: the
// kernel reads them as int, so a caller could otherwise set the upper bits
// and slip past an equality test.
Result<UniqueFd> seccomp_program(const SandboxSeccomp& rules) {
  std::unique_ptr<void, SeccompContext> context(seccomp_init(SCMP_ACT_ALLOW));
  if (!context) return fail(kSandboxUnavailable);
  scmp_filter_ctx ctx = context.get();
  constexpr scmp_datum_t kLow32 = 0xffffffffU;
  bool added = true;
  auto add = [&](int rc) { added = added && rc == 0; };
  if (rules.refuse_hard_links) {
    add(seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(link), 0));
    add(seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(linkat), 0));
  }
  if (rules.refuse_unix_sockets) {
    add(seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EAFNOSUPPORT), SCMP_SYS(socket), 1,
                         SCMP_A0(SCMP_CMP_MASKED_EQ, kLow32, AF_UNIX)));
  }
  // Always: without a session of its own the command shares the terminal
  // with whatever runs outside, and TIOCSTI would type into it; io_uring
  // performs links, opens and sockets without the system calls filtered
  // above.
  add(seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(ioctl), 1,
                       SCMP_A1(SCMP_CMP_MASKED_EQ, kLow32, TIOCSTI)));
  add(seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(ioctl), 1,
                       SCMP_A1(SCMP_CMP_MASKED_EQ, kLow32, TIOCLINUX)));
  add(seccomp_rule_add(ctx, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(io_uring_setup), 0));
  add(seccomp_rule_add(ctx, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(io_uring_enter), 0));
  add(seccomp_rule_add(ctx, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(io_uring_register), 0));
  if (!added) return fail(kSandboxUnavailable);
  UniqueFd fd = KELTO_TRY(memfd("sandbox-seccomp"));
  if (seccomp_export_bpf(ctx, fd.get()) != 0 || ::lseek(fd.get(), 0, SEEK_SET) != 0) {
    return fail(kSandboxUnavailable);
  }
  return fd;
}

enum class EntryKind : std::uint8_t { writable, read_only, hidden, pinned };

struct Entry {
  std::filesystem::path path;
  EntryKind kind;
  std::size_t depth;
};

std::size_t depth_of(const std::filesystem::path& path) {
  return static_cast<std::size_t>(std::distance(path.begin(), path.end()));
}

bool within(const std::filesystem::path& path, const std::filesystem::path& folder) {
  auto [folder_end, path_at] =
      std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  return folder_end == folder.end();
}

// Restrictiveness for entries of one path: the highest wins.
int rank(EntryKind kind) {
  switch (kind) {
    case EntryKind::pinned:
      return 0;
    case EntryKind::writable:
      return 1;
    case EntryKind::read_only:
      return 2;
    case EntryKind::hidden:
      return 3;
  }
  return 3;
}

class Arguments {
 public:
  Arguments(std::vector<std::string>& out, std::vector<std::pair<int, UniqueFd>>& fds, int next_fd)
      : out_(out), fds_(fds), next_fd_(next_fd) {}

  void add(std::initializer_list<std::string_view> words) {
    for (auto word : words) out_.emplace_back(word);
  }
  void add(std::string_view option, const std::filesystem::path& path) {
    out_.emplace_back(option);
    out_.push_back(path.native());
  }
  void bind(std::string_view option, const std::filesystem::path& path) {
    out_.emplace_back(option);
    out_.push_back(path.native());
    out_.push_back(path.native());
  }
  // Gives the descriptor a number in the child and answers it.
  int pass(UniqueFd fd) {
    const int number = next_fd_++;
    fds_.emplace_back(number, std::move(fd));
    return number;
  }

 private:
  std::vector<std::string>& out_;
  std::vector<std::pair<int, UniqueFd>>& fds_;
  int next_fd_;
};

// The file-system part: every entry in order of depth, so that a deeper path
// decides for what lies under it, one entry per path (the most restrictive),
// and the read-only remounts of the empty folders last, after the exceptions
// bound back into them.
Status add_file_system(const SandboxPlan& plan, const std::optional<std::filesystem::path>& step,
                       Arguments& args) {
  if (plan.root == SandboxRoot::read_only_host) args.bind("--ro-bind", "/");
  // The sandbox's own /dev and /proc go on top of whatever "/" becomes: a
  // writable "/" bound after them would bring back the host's, whose device
  // nodes cannot be opened here and whose /proc shows every host process.
  auto own_dev_and_proc = [&args] {
    args.add("--dev", "/dev");
    args.add("--proc", "/proc");
  };
  bool dev_and_proc_added = false;

  std::vector<Entry> entries;
  auto collect = [&](const std::vector<std::filesystem::path>& paths, EntryKind kind) {
    for (const auto& path : paths) entries.push_back({path, kind, depth_of(path)});
  };
  if (plan.root == SandboxRoot::empty) collect(plan.system_paths, EntryKind::read_only);
  collect(plan.writable, EntryKind::writable);
  collect(plan.read_only, EntryKind::read_only);
  // The listener step must be there to run, also in an empty root.
  if (step) entries.push_back({*step, EntryKind::read_only, depth_of(*step)});
  collect(plan.hidden, EntryKind::hidden);
  collect(plan.pinned, EntryKind::pinned);
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.depth != b.depth) return a.depth < b.depth;
    if (a.path != b.path) return a.path < b.path;
    return rank(a.kind) > rank(b.kind);
  });
  entries.erase(std::unique(entries.begin(), entries.end(),
                            [](const Entry& a, const Entry& b) { return a.path == b.path; }),
                entries.end());

  // The access a path has from the entries above it, for pins.
  auto inherited = [&](std::size_t index) -> std::optional<EntryKind> {
    for (std::size_t i = index; i-- > 0;) {
      if (within(entries[index].path, entries[i].path) && entries[i].kind != EntryKind::pinned) {
        return entries[i].kind;
      }
    }
    if (plan.root == SandboxRoot::read_only_host) return EntryKind::read_only;
    return std::nullopt;
  };

  std::vector<std::filesystem::path> remount_read_only;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Entry& entry = entries[i];
    if (!dev_and_proc_added && !entry.path.relative_path().empty()) {
      own_dev_and_proc();
      dev_and_proc_added = true;
    }
    switch (entry.kind) {
      case EntryKind::writable:
        args.bind("--bind-try", entry.path);
        break;
      case EntryKind::read_only:
        args.bind("--ro-bind-try", entry.path);
        break;
      case EntryKind::pinned: {
        // A pin never makes anything visible or writable that was not.
        const auto access = inherited(i);
        if (access == EntryKind::writable) args.bind("--bind-try", entry.path);
        if (access == EntryKind::read_only) args.bind("--ro-bind-try", entry.path);
        break;
      }
      case EntryKind::hidden: {
        struct stat st {};
        if (::stat(entry.path.c_str(), &st) != 0) break;  // nothing there to hide
        if (S_ISDIR(st.st_mode)) {
          args.add("--tmpfs", entry.path);
          remount_read_only.push_back(entry.path);
        } else {
          UniqueFd empty = KELTO_TRY(memfd("sandbox-empty"));
          const int number = args.pass(std::move(empty));
          args.add({"--perms", "0444"});
          args.add("--ro-bind-data", std::to_string(number));
          args.add({entry.path.native()});
        }
        break;
      }
    }
  }
  if (!dev_and_proc_added) own_dev_and_proc();
  for (const auto& device : plan.devices) args.bind("--dev-bind-try", device);
  for (auto it = remount_read_only.rbegin(); it != remount_read_only.rend(); ++it) {
    args.add("--remount-ro", *it);
  }
  if (plan.root == SandboxRoot::empty) args.add("--remount-ro", "/");
  return ok();
}

}  // namespace

SandboxRunner::SandboxRunner(SandboxRunnerSettings settings) : settings_(std::move(settings)) {}

Status SandboxRunner::availability() const {
  struct stat st {};
  if (::stat(settings_.bwrap.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      ::access(settings_.bwrap.c_str(), X_OK) != 0) {
    return fail(kSandboxUnavailable);
  }
  if (read_sysctl("/proc/sys/user/max_user_namespaces") == 0) return fail(kSandboxUsernsDisabled);
  if (::geteuid() != 0 && read_sysctl("/proc/sys/kernel/unprivileged_userns_clone") == 0) {
    return fail(kSandboxUsernsDisabled);
  }
  switch (probe_user_namespace()) {
    case UsernsProbe::works:
      return ok();
    case UsernsProbe::disabled:
      return fail(kSandboxUsernsDisabled);
    case UsernsProbe::denied:
      return fail(kSandboxUsernsDenied);
  }
  return fail(kSandboxUsernsDenied);
}

Result<SandboxLaunch> SandboxRunner::prepare(const SandboxPlan& plan) const {
  KELTO_TRY_STATUS(validate_plan(plan));
  const bool managed = plan.network == SandboxNetwork::managed;
  if (managed &&
      (!settings_.listener_step_program || !settings_.listener_step_program->is_absolute())) {
    return fail(kSandboxManagedNetworkUnavailable);
  }

  SandboxLaunch launch;
  Arguments args(launch.prefix, launch.child_fds, settings_.first_child_fd);
  args.add({settings_.bwrap.native()});
  // A new user namespace even for root, and no capability in it: mounts,
  // seccomp and namespaces enforce the plan, not permission bits.
  args.add({"--unshare-user", "--disable-userns", "--cap-drop", "ALL"});
  // An own pid namespace and a fresh /proc: the host's /proc would show the
  // desktop's processes, whose /proc/PID/root leads around every mount here.
  args.add({"--unshare-pid", "--unshare-ipc", "--die-with-parent"});
  if (plan.network != SandboxNetwork::shared) args.add({"--unshare-net"});
  KELTO_TRY_STATUS(
      add_file_system(plan, managed ? settings_.listener_step_program : std::nullopt, args));

  const int seccomp_number = args.pass(KELTO_TRY(seccomp_program(plan.seccomp)));
  args.add("--seccomp", std::to_string(seccomp_number));
  if (plan.working_directory) args.add("--chdir", *plan.working_directory);
  args.add({"--"});

  if (managed) {
    int pair[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
      return fail(kSandboxManagedNetworkUnavailable);
    }
    launch.listener_receiver.reset(pair[0]);
    const int handoff_number = args.pass(UniqueFd(pair[1]));
    args.add({settings_.listener_step_program->native(), kSandboxListenerStepSwitch});
    args.add({std::to_string(handoff_number), std::to_string(plan.managed_port), "--"});
  }
  launch.environment = plan.environment;
  return launch;
}

Result<UniqueFd> receive_sandbox_listener(int receiver, std::chrono::milliseconds timeout) {
  pollfd ready{receiver, POLLIN, 0};
  int polled = 0;
  do {
    polled = ::poll(&ready, 1, static_cast<int>(timeout.count()));
  } while (polled < 0 && errno == EINTR);
  if (polled != 1) return fail(kSandboxManagedNetworkUnavailable);

  auto received = receive_descriptor(receiver);
  if (!received) return fail(kSandboxManagedNetworkUnavailable);
  UniqueFd listener = std::move(*received);
  const int fd = listener.get();
  // Only a listening TCP socket is what the step promised.
  int listening = 0;
  int type = 0;
  socklen_t size = sizeof(listening);
  socklen_t type_size = sizeof(type);
  if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || listening == 0 ||
      ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_size) != 0 || type != SOCK_STREAM) {
    return fail(kSandboxManagedNetworkUnavailable);
  }
  return listener;
}

}  // namespace kelto::platform
