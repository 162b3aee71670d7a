#include "kelto_platform/socket_owner.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "kelto_core/unique_fd.hpp"

namespace kelto::platform {
namespace {

using Clock = std::chrono::steady_clock;

struct Ends {
  Ipv4End peer;
  Ipv4End local;
  friend bool operator==(const Ends&, const Ends&) = default;
};

std::optional<Ipv4End> loopback_end(const sockaddr_storage& address) {
  if (address.ss_family != AF_INET) return std::nullopt;
  sockaddr_in in{};
  std::memcpy(&in, &address, sizeof in);
  Ipv4End end{ntohl(in.sin_addr.s_addr), ntohs(in.sin_port)};
  if ((end.address >> 24) != 127) return std::nullopt;
  return end;
}

std::optional<Ends> loopback_ends(int stream) {
  sockaddr_storage peer{};
  sockaddr_storage local{};
  socklen_t peer_size = sizeof peer;
  socklen_t local_size = sizeof local;
  if (::getpeername(stream, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0 ||
      ::getsockname(stream, reinterpret_cast<sockaddr*>(&local), &local_size) != 0) {
    return std::nullopt;
  }
  auto p = loopback_end(peer);
  auto l = loopback_end(local);
  if (!p || !l) return std::nullopt;
  return Ends{*p, *l};
}

std::optional<std::uint64_t> own_namespace() {
  struct stat info {};
  if (::stat("/proc/thread-self/ns/net", &info) != 0) return std::nullopt;
  return info.st_ino;
}

// The inode of the network namespace the socket lives in; the lookup runs in
// this thread's namespace and is only meaningful when they are one. The
// kernel names a socket's namespace only to a holder of CAP_NET_ADMIN there;
// without it the socket is taken to live where this process made its
// listener, which is this thread's namespace (nothing here switches it).
std::optional<std::uint64_t> socket_namespace(int stream) {
  UniqueFd ns(::ioctl(stream, SIOCGSKNS));
  if (!ns) {
    if (errno == EPERM) return own_namespace();
    return std::nullopt;
  }
  struct stat info {};
  if (::fstat(ns.get(), &info) != 0) return std::nullopt;
  return info.st_ino;
}

enum class Lookup : std::uint8_t { found, missing, failed };

// One exact lookup of the client's socket in one of `states` (a mask of TCP
// states): the one whose local end is the connection's peer and whose remote
// end is the accepting end. The inode is 0 for a socket no descriptor refers
// to any more.
Lookup lookup_client_socket(const Ends& ends, std::uint64_t& inode, std::uint64_t& cookie,
                            std::uint32_t states = 1U << TCP_ESTABLISHED) {
  UniqueFd link(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!link) return Lookup::failed;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.request.sdiag_family = AF_INET;
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = states;
  message.request.id.idiag_sport = htons(ends.peer.port);
  message.request.id.idiag_dport = htons(ends.local.port);
  message.request.id.idiag_src[0] = htonl(ends.peer.address);
  message.request.id.idiag_dst[0] = htonl(ends.local.address);
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(link.get(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof message)) {
    return Lookup::failed;
  }
  alignas(nlmsghdr) std::array<char, 4096> buffer{};
  // The kernel answers within the send; nothing queued means no answer.
  ssize_t got = ::recv(link.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
  if (got < static_cast<ssize_t>(sizeof(nlmsghdr))) return Lookup::failed;
  const auto* header = reinterpret_cast<const nlmsghdr*>(buffer.data());
  if (!NLMSG_OK(header, static_cast<unsigned>(got))) return Lookup::failed;
  if (header->nlmsg_type == NLMSG_ERROR) {
    if (header->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return Lookup::failed;
    const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
    return error->error == -ENOENT ? Lookup::missing : Lookup::failed;
  }
  if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY || header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
    return Lookup::failed;
  }
  const auto* answer = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
  if (answer->idiag_family != AF_INET || answer->idiag_state >= 32 || ((1U << answer->idiag_state) & states) == 0 ||
      answer->id.idiag_sport != message.request.id.idiag_sport ||
      answer->id.idiag_dport != message.request.id.idiag_dport ||
      answer->id.idiag_src[0] != message.request.id.idiag_src[0] ||
      answer->id.idiag_dst[0] != message.request.id.idiag_dst[0]) {
    return Lookup::missing;
  }
  inode = answer->idiag_inode;
  cookie = static_cast<std::uint64_t>(answer->id.idiag_cookie[0]) |
           (static_cast<std::uint64_t>(answer->id.idiag_cookie[1]) << 32);
  return Lookup::found;
}

std::string link_text(std::uint64_t inode) { return "socket:[" + std::to_string(inode) + "]"; }

std::string fd_folder(pid_t pid) { return "/proc/" + std::to_string(pid) + "/fd"; }

// Whether the process no longer exists.
bool reaped(pid_t pid) {
  struct stat info {};
  return ::stat(("/proc/" + std::to_string(pid)).c_str(), &info) != 0 && errno == ENOENT;
}

// A table that could not be read: gone is no match, present is a race.
std::optional<SourceOutcome> existence_check(pid_t pid) {
  if (reaped(pid)) return std::nullopt;
  return SourceOutcome::race;
}

// A process of this user whose table the kernel keeps closed (one that is
// not dumpable, or lives in another user namespace) cannot be looked
// through. Outside the session it is passed over: it could only have turned
// the answer into a refusal. A member must be readable.
std::optional<SourceOutcome> closed_table(const SessionProcess& process) {
  if (!process.in_session) return std::nullopt;
  return existence_check(process.pid);
}

struct Target {
  Ends ends;
  SocketIdentity identity;
  std::string link;
};

class Directory {
 public:
  explicit Directory(DIR* dir) : dir_(dir) {}
  Directory(const Directory&) = delete;
  Directory& operator=(const Directory&) = delete;
  ~Directory() {
    if (dir_ != nullptr) ::closedir(dir_);
  }
  [[nodiscard]] DIR* get() const noexcept { return dir_; }

 private:
  DIR* dir_;
};

// Looks through one process's descriptor table; nothing means no match (go
// on), filling `running` when the process holds the socket.
std::optional<SourceOutcome> scan(const SessionProcess& process, const Target& target, Clock::time_point window_end,
                                  const std::atomic<bool>& cancel, std::optional<SocketSource>& running) {
  if (cancel.load(std::memory_order_acquire)) return SourceOutcome::cancelled;
  if (Clock::now() >= window_end) return SourceOutcome::deadline;
  if (process.pid <= 0) return SourceOutcome::invalid_process;
  int folder = ::open(fd_folder(process.pid).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) {
    if (errno == ENOENT || errno == ESRCH) return existence_check(process.pid);
    if (errno == EACCES || errno == EPERM) return closed_table(process);
    return SourceOutcome::invalid_process;
  }
  Directory dir(::fdopendir(folder));
  if (dir.get() == nullptr) {
    ::close(folder);
    return existence_check(process.pid);
  }
  std::size_t listed = 0;
  std::array<char, 64> link{};
  errno = 0;
  while (auto* entry = ::readdir(dir.get())) {
    std::string_view name(entry->d_name);
    int descriptor = -1;
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), descriptor);
    if (ec != std::errc() || end != name.data() + name.size()) continue;  // "." and ".."
    if (++listed > kMaxScannedDescriptors) return SourceOutcome::too_many_descriptors;
    if (cancel.load(std::memory_order_acquire)) return SourceOutcome::cancelled;
    if ((listed & 63) == 0 && Clock::now() >= window_end) return SourceOutcome::deadline;
    ssize_t size = ::readlinkat(::dirfd(dir.get()), entry->d_name, link.data(), link.size());
    if (size < 0) {
      // Closed meanwhile: the process may have gone, or moved the socket.
      if (errno == ENOENT || errno == ESRCH) return existence_check(process.pid);
      if (errno == EACCES || errno == EPERM) return closed_table(process);
      return SourceOutcome::descriptor_unreadable;
    }
    if (std::string_view(link.data(), static_cast<std::size_t>(size)) != target.link) continue;
    if (!process.in_session) return SourceOutcome::outside_session;
    if (!running) {
      running = SocketSource{.peer = target.ends.peer,
                             .local = target.ends.local,
                             .process_start = process.start,
                             .pid = process.pid,
                             .in_session = true,
                             .socket = target.identity,
                             .descriptor = descriptor};
    } else if (running->pid != process.pid || running->process_start != process.start) {
      return SourceOutcome::ambiguous;
    } else {
      // The same socket through several descriptors of one process.
      running->descriptor = std::min(running->descriptor, descriptor);
    }
  }
  if (errno == EACCES || errno == EPERM) return closed_table(process);
  if (errno != 0) return existence_check(process.pid);
  return std::nullopt;
}

// More pids allocated between two re-checks than this: list /proc instead
// of looking at each.
constexpr pid_t kNewcomerProbe = 64;
// How long a pid allocated but not shown in /proc is looked at again, and,
// after /proc had to be listed, how long the listing goes on: far longer
// than a fork takes between allocating the pid and showing the child.
constexpr std::chrono::milliseconds kUnseenGrace{50};

std::optional<pid_t> read_cursor(int fd) {
  if (fd < 0) return std::nullopt;
  std::array<char, 32> text{};
  ssize_t size = ::pread(fd, text.data(), text.size(), 0);
  if (size <= 0) return std::nullopt;
  return parse_last_pid(std::string_view(text.data(), static_cast<std::size_t>(size)));
}

UniqueFd open_cursor() {
  UniqueFd fd(::open("/proc/sys/kernel/ns_last_pid", O_RDONLY | O_CLOEXEC));
  if (fd && read_cursor(fd.get())) return fd;
  return {};
}

// Whether `pid` is a process rather than another thread of one (whose
// descriptor table is its process's); nothing when it cannot be told.
std::optional<bool> leads_thread_group(pid_t pid) {
  UniqueFd file(::open(("/proc/" + std::to_string(pid) + "/status").c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return std::nullopt;
  std::array<char, 512> text{};
  ssize_t size = ::read(file.get(), text.data(), text.size());
  if (size <= 0) return std::nullopt;
  auto group = parse_thread_group(std::string_view(text.data(), static_cast<std::size_t>(size)));
  if (!group) return std::nullopt;
  return *group == pid;
}

// Every pid under /proc, ascending.
std::optional<std::vector<pid_t>> list_pids() {
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return std::nullopt;
  Directory owned(dir);
  std::vector<pid_t> pids;
  errno = 0;
  while (auto* entry = ::readdir(dir)) {
    std::string_view name(entry->d_name);
    pid_t pid = 0;
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec == std::errc() && end == name.data() + name.size() && pid > 0) pids.push_back(pid);
  }
  if (errno != 0) return std::nullopt;
  std::ranges::sort(pids);
  return pids;
}

// One process as a snapshot would list it; nothing when it has gone, is a
// zombie or belongs to another user; a failure when its record cannot be
// read while it exists.
std::optional<std::optional<SessionProcess>> process_entry(pid_t pid, uid_t me, pid_t leader,
                                                           const std::vector<pid_t>& excluded) {
  struct stat info {};
  if (::stat(("/proc/" + std::to_string(pid)).c_str(), &info) != 0) {
    if (errno == ENOENT) return std::optional<SessionProcess>();
    return std::nullopt;
  }
  if (info.st_uid != me) return std::optional<SessionProcess>();
  auto stat = read_process_stat(pid);
  if (!stat) {
    if (reaped(pid)) return std::optional<SessionProcess>();
    return std::nullopt;
  }
  if (stat->zombie()) return std::optional<SessionProcess>();
  auto start = start_time_of(*stat);
  if (!start) return std::nullopt;
  bool member = stat->session == leader && std::ranges::find(excluded, pid) == excluded.end();
  return std::optional<SessionProcess>(SessionProcess{*start, pid, member});
}

bool listed_in(const std::vector<SessionProcess>& processes, const SessionProcess& process) {
  return std::ranges::find(processes, process) != processes.end();
}

// The target of one attempt: both ends, and the kernel's identity of the
// client's socket.
std::expected<Target, SourceOutcome> find_target(int stream) {
  auto ends = loopback_ends(stream);
  if (!ends) return std::unexpected(SourceOutcome::address);
  auto socket_ns = socket_namespace(stream);
  auto own_ns = own_namespace();
  if (!socket_ns || !own_ns) return std::unexpected(SourceOutcome::race);
  if (*socket_ns != *own_ns) return std::unexpected(SourceOutcome::address);
  Target target{.ends = *ends, .identity = {.netns = *socket_ns}, .link = {}};
  switch (lookup_client_socket(*ends, target.identity.inode, target.identity.cookie)) {
    case Lookup::found:
      break;
    case Lookup::missing:
      return std::unexpected(SourceOutcome::not_found);
    case Lookup::failed:
      return std::unexpected(SourceOutcome::race);
  }
  if (target.identity.inode == 0 || target.identity.cookie == 0) {
    return std::unexpected(SourceOutcome::incomplete_identity);
  }
  target.link = link_text(target.identity.inode);
  return target;
}

// What the pid cursor tells of the processes created while a listing was
// scanned.
enum class Created : std::uint8_t { looked_at, listing_needed };

// Looks at each process created since the cursor read `before`: one that
// holds the socket is scanned into `running` (or ends the attempt, as any
// holder found in a listing would), one that is not shown yet or cannot be
// told asks for a second listing, as do too many of them or a cursor that
// wrapped. The pids looked at are added to `seen`.
std::expected<Created, SourceOutcome> look_at_created(int cursor, pid_t before, const Target& target,
                                                      Clock::time_point window_end, const std::atomic<bool>& cancel,
                                                      std::optional<SocketSource>& running,
                                                      std::vector<SessionProcess>& seen, pid_t leader,
                                                      const std::vector<pid_t>& excluded) {
  const auto after = read_cursor(cursor);
  if (!after || *after < before || *after - before > kNewcomerProbe) return Created::listing_needed;
  const uid_t me = ::geteuid();
  for (pid_t pid = before + 1; pid <= *after; ++pid) {
    struct stat info {};
    // Not shown (yet): a fork may still be making it, so only a listing
    // can tell. Gone already: equally, without knowing it was ours.
    if (::stat(("/proc/" + std::to_string(pid)).c_str(), &info) != 0) return Created::listing_needed;
    if (info.st_uid != me) continue;
    auto leads = leads_thread_group(pid);
    if (!leads) return Created::listing_needed;
    if (!*leads) continue;  // a thread: its table is its process's, scanned already or below
    auto entry = process_entry(pid, me, leader, excluded);
    if (!entry) return Created::listing_needed;
    if (!*entry) continue;  // gone since, a zombie, or another user's
    if (auto outcome = scan(**entry, target, window_end, cancel, running)) return std::unexpected(*outcome);
    seen.push_back(**entry);
  }
  return Created::looked_at;
}

// The cursor and the session an attempt may use to spare itself a second
// listing; without them it always lists again.
struct CreatedSince {
  int cursor = -1;
  pid_t leader = 0;
  const std::vector<pid_t>* excluded = nullptr;
};

std::expected<SocketSource, SourceOutcome> attempt(int stream, const ProcessSnapshot& snapshot,
                                                   Clock::time_point window_end, const std::atomic<bool>& cancel,
                                                   std::vector<SessionProcess>& seen,
                                                   const CreatedSince& created = {}) {
  if (cancel.load(std::memory_order_acquire)) return std::unexpected(SourceOutcome::cancelled);
  auto target = find_target(stream);
  if (!target) return std::unexpected(target.error());
  // Read before the listing: every process created after it has a larger
  // pid, until the cursor wraps.
  const auto before = created.excluded != nullptr ? read_cursor(created.cursor) : std::nullopt;
  auto first = snapshot(window_end, cancel);
  if (!first) return std::unexpected(SourceOutcome::snapshot);
  std::optional<SocketSource> running;
  for (const auto& process : *first) {
    if (auto outcome = scan(process, *target, window_end, cancel, running)) return std::unexpected(*outcome);
  }
  // A process that appeared during the scan may have been handed the socket:
  // each one the cursor names is looked at, where it can be.
  if (before) {
    std::vector<SessionProcess> looked = *first;
    auto since = look_at_created(created.cursor, *before, *target, window_end, cancel, running, looked,
                                 created.leader, *created.excluded);
    if (!since) return std::unexpected(since.error());
    if (*since == Created::looked_at) {
      if (cancel.load(std::memory_order_acquire)) return std::unexpected(SourceOutcome::cancelled);
      if (!running) return std::unexpected(SourceOutcome::not_found);
      // The owner must still be the process the scan saw, alive.
      auto owner = process_entry(running->pid, ::geteuid(), created.leader, *created.excluded);
      if (!owner) return std::unexpected(SourceOutcome::race);
      if (!*owner || **owner != SessionProcess{running->process_start, running->pid, running->in_session}) {
        return std::unexpected(SourceOutcome::not_found);
      }
      seen = std::move(looked);
      return *running;
    }
    // A holder among those looked at is scanned again with the listing,
    // which finds it the same.
  }
  auto second = snapshot(window_end, cancel);
  if (!second) return std::unexpected(SourceOutcome::snapshot);
  for (const auto& process : *second) {
    if (listed_in(*first, process)) continue;
    if (auto outcome = scan(process, *target, window_end, cancel, running)) return std::unexpected(*outcome);
  }
  if (cancel.load(std::memory_order_acquire)) return std::unexpected(SourceOutcome::cancelled);
  if (!running || !listed_in(*second, SessionProcess{running->process_start, running->pid, running->in_session})) {
    return std::unexpected(SourceOutcome::not_found);
  }
  seen = std::move(*second);
  return *running;
}

std::expected<SocketSource, SourceOutcome> capture_remembering(int stream, const ProcessSnapshot& snapshot,
                                                               const std::atomic<bool>& cancel,
                                                               std::vector<SessionProcess>& seen,
                                                               const CreatedSince& created = {}) {
  const auto window_end = Clock::now() + kAttributionWindow;
  for (;;) {
    auto outcome = attempt(stream, snapshot, window_end, cancel, seen, created);
    if (outcome || (outcome.error() != SourceOutcome::snapshot && outcome.error() != SourceOutcome::race)) {
      return outcome;
    }
    if (Clock::now() >= window_end) return std::unexpected(SourceOutcome::deadline);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

SourceOutcome compare(const SocketSource& stored, const std::expected<SocketSource, SourceOutcome>& fresh) {
  if (!fresh) return fresh.error();
  return *fresh == stored ? SourceOutcome::same : SourceOutcome::changed;
}

}  // namespace

std::expected<SocketSource, SourceOutcome> capture_socket_source(int stream, const ProcessSnapshot& snapshot,
                                                                 const std::atomic<bool>& cancel) {
  std::vector<SessionProcess> seen;
  return capture_remembering(stream, snapshot, cancel, seen);
}

SourceOutcome revalidate_socket_source(const SocketSource& stored, int stream, const ProcessSnapshot& snapshot,
                                       const std::atomic<bool>& cancel) {
  return compare(stored, capture_socket_source(stream, snapshot, cancel));
}

struct SourceWatch::Anchor {
  UniqueFd leader;         // /proc/<pid> of the session's leader
  UniqueFd owner;          // /proc/<pid> of the captured owner
  UniqueFd last_pid;       // the kernel's last allocated pid
  std::string descriptor;  // "fd/<n>" under it
  std::string link;        // "socket:[<inode>]"
};

namespace {


enum class Look : std::uint8_t { absent, clear, holds, failed };

// One process created since the last look: not (yet) shown, holding nothing
// of ours, holding the socket, or unreadable.
Look look_at(pid_t pid, const Target& target, uid_t me, pid_t leader, const std::vector<pid_t>& excluded,
             Clock::time_point window_end, const std::atomic<bool>& cancel) {
  struct stat info {};
  if (::stat(("/proc/" + std::to_string(pid)).c_str(), &info) != 0) return errno == ENOENT ? Look::absent : Look::failed;
  if (info.st_uid != me) return Look::clear;
  auto leads = leads_thread_group(pid);
  if (!leads) return reaped(pid) ? Look::clear : Look::failed;
  if (!*leads) return Look::clear;
  auto entry = process_entry(pid, me, leader, excluded);
  if (!entry) return Look::failed;
  if (!*entry) return Look::clear;  // gone since, a zombie, or another user's
  std::optional<SocketSource> running;
  if (scan(**entry, target, window_end, cancel, running) || running) return Look::holds;
  return Look::clear;
}

}  // namespace

std::optional<pid_t> parse_last_pid(std::string_view text) noexcept {
  if (text.ends_with('\n')) text.remove_suffix(1);
  pid_t value = -1;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
  return value;
}

std::optional<pid_t> parse_thread_group(std::string_view status) noexcept {
  // The name on the first line is escaped by the kernel (no newline of its
  // own), so the field is the first line that starts with its key.
  const auto at = status.find("\nTgid:");
  if (at == std::string_view::npos) return std::nullopt;
  auto rest = status.substr(at + 6);
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  const auto line_end = rest.find('\n');
  if (line_end == std::string_view::npos) return std::nullopt;  // cut short: the value may be too
  rest = rest.substr(0, line_end);
  pid_t group = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), group);
  if (ec != std::errc() || end != rest.data() + rest.size() || group <= 0) return std::nullopt;
  return group;
}

ProcessSnapshot SourceWatch::snapshot() const {
  return [membership = membership_, excluded = excluded_](Clock::time_point end, const std::atomic<bool>& cancel) {
    return membership.snapshot(excluded, end, cancel);
  };
}

void SourceWatch::remember(const std::vector<SessionProcess>& processes) {
  seen_.clear();
  for (const auto& process : processes) seen_.push_back(process.pid);
  std::ranges::sort(seen_);
}

void SourceWatch::anchor_owner() {
  auto anchor = std::make_shared<Anchor>();
  anchor->descriptor = "fd/" + std::to_string(source_.descriptor);
  anchor->link = link_text(source_.socket.inode);
  anchor->last_pid = open_cursor();
  // Opened after the capture saw the owner, and checked against its start
  // time after: the directory names the captured process.
  UniqueFd owner(::open(("/proc/" + std::to_string(source_.pid)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  auto stat = read_process_stat(source_.pid);
  auto start = stat ? start_time_of(*stat) : Result<StartTime>(std::unexpected(stat.error()));
  if (owner && start && *start == source_.process_start) anchor->owner = std::move(owner);
  // The same for the leader, whose anchor names it by its start time.
  UniqueFd leader(
      ::open(("/proc/" + std::to_string(membership_.leader())).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (leader && membership_.verify()) anchor->leader = std::move(leader);
  anchor_ = std::move(anchor);
}

std::expected<SourceWatch, SourceOutcome> SourceWatch::capture(int stream, SessionMembership membership,
                                                               std::vector<pid_t> excluded,
                                                               const std::atomic<bool>& cancel) {
  SourceWatch watch(membership, std::move(excluded));
  UniqueFd cursor = open_cursor();
  // Read before the scan: a process created during it is a newcomer for the
  // first re-check.
  const auto before = read_cursor(cursor.get());
  std::vector<SessionProcess> seen;
  auto source = capture_remembering(stream, watch.snapshot(), cancel, seen,
                                    {.cursor = cursor.get(), .leader = membership.leader(), .excluded = &watch.excluded_});
  if (!source) return std::unexpected(source.error());
  watch.source_ = *source;
  watch.remember(seen);
  watch.anchor_owner();
  watch.cursor_ = before.value_or(-1);
  watch.last_full_ = Clock::now();
  return watch;
}

SourceOutcome SourceWatch::full(int stream, const std::atomic<bool>& cancel) {
  ++full_scans_;
  const auto before = anchor_ ? read_cursor(anchor_->last_pid.get()) : std::nullopt;
  std::vector<SessionProcess> seen;
  const int cursor = anchor_ ? anchor_->last_pid.get() : -1;
  auto outcome = compare(source_, capture_remembering(stream, snapshot(), cancel, seen,
                                                      {.cursor = cursor, .leader = membership_.leader(),
                                                       .excluded = &excluded_}));
  if (outcome == SourceOutcome::same) {
    remember(seen);
    cursor_ = before.value_or(-1);
    last_full_ = Clock::now();
  }
  return outcome;
}

SourceWatch::Newcomers SourceWatch::look_at_unseen(const std::atomic<bool>& cancel) {
  auto pids = list_pids();
  if (!pids) return Newcomers::unknown;
  const Target target{.ends = {source_.peer, source_.local}, .identity = source_.socket, .link = anchor_->link};
  const auto window_end = Clock::now() + kAttributionWindow;
  const uid_t me = ::geteuid();
  for (pid_t pid : *pids) {
    if (std::ranges::binary_search(seen_, pid)) continue;
    auto entry = process_entry(pid, me, membership_.leader(), excluded_);
    if (!entry) return Newcomers::unknown;
    if (!*entry) continue;  // gone, or another user's
    std::optional<SocketSource> running;
    if (scan(**entry, target, window_end, cancel, running) || running) return Newcomers::one_holds;
  }
  seen_ = std::move(*pids);
  return Newcomers::none_hold;
}

SourceWatch::Newcomers SourceWatch::look_at_newcomers(const std::atomic<bool>& cancel) {
  const auto now = Clock::now();
  const auto cursor = read_cursor(anchor_->last_pid.get());
  if (!cursor || cursor_ < 0 || *cursor < cursor_ || *cursor - cursor_ > kNewcomerProbe || now < listing_until_) {
    // No cursor, a wrapped one or too many newcomers: list /proc as long as
    // a child allocated before this listing may still be forking.
    if (!cursor || cursor_ < 0 || *cursor < cursor_ || *cursor - cursor_ > kNewcomerProbe) {
      listing_until_ = now + kUnseenGrace;
    }
    const auto looked = look_at_unseen(cancel);
    if (looked == Newcomers::none_hold) cursor_ = cursor.value_or(-1);
    return looked;
  }
  std::erase_if(unseen_, [&](const Unseen& u) { return now - u.since > kUnseenGrace; });
  if (*cursor == cursor_ && unseen_.empty()) return Newcomers::none_hold;
  const Target target{.ends = {source_.peer, source_.local}, .identity = source_.socket, .link = anchor_->link};
  const auto window_end = now + kAttributionWindow;
  const uid_t me = ::geteuid();
  std::vector<Unseen> still_unseen;
  auto look = [&](pid_t pid, Clock::time_point since) -> bool {
    switch (look_at(pid, target, me, membership_.leader(), excluded_, window_end, cancel)) {
      case Look::absent:
        still_unseen.push_back({pid, since});
        return true;
      case Look::clear:
        return true;
      case Look::holds:
      case Look::failed:
        return false;
    }
    return false;
  };
  for (const auto& u : unseen_) {
    if (!look(u.pid, u.since)) return Newcomers::one_holds;
  }
  for (pid_t pid = cursor_ + 1; pid <= *cursor; ++pid) {
    if (!look(pid, now)) return Newcomers::one_holds;
  }
  unseen_ = std::move(still_unseen);
  cursor_ = *cursor;
  return Newcomers::none_hold;
}

bool SourceWatch::orphaned(const std::atomic<bool>& cancel) const {
  const Ends ends{source_.peer, source_.local};
  auto own_ns = own_namespace();
  if (!own_ns || *own_ns != source_.socket.netns) return false;
  std::uint64_t inode = 0;
  std::uint64_t cookie = 0;
  switch (lookup_client_socket(ends, inode, cookie, ~0U)) {
    case Lookup::found:
      // Closing its last descriptor detaches a socket from its inode; one in
      // flight between processes still has it.
      return cookie == source_.socket.cookie && inode == 0;
    case Lookup::failed:
      return false;
    case Lookup::missing:
      break;
  }
  // The kernel has dropped the connection (a reset): a descriptor may still
  // name the socket, so look for it in every table the snapshot lists.
  const auto window_end = Clock::now() + kAttributionWindow;
  auto processes = snapshot()(window_end, cancel);
  if (!processes) return false;
  const Target target{.ends = ends, .identity = source_.socket, .link = link_text(source_.socket.inode)};
  std::optional<SocketSource> running;
  for (const auto& process : *processes) {
    if (scan(process, target, window_end, cancel, running) || running) return false;
  }
  return true;
}

bool SourceWatch::no_other_holder(const std::atomic<bool>& cancel) {
  // Read before the listing: a process created after it is a newcomer for
  // the next re-check.
  const auto cursor = read_cursor(anchor_->last_pid.get());
  auto pids = list_pids();
  if (!pids) return false;
  const pid_t leader = membership_.leader();
  // A table that cannot be read may be passed over only outside the session.
  auto closed = [&](pid_t pid) { return ::getsid(pid) != leader || reaped(pid); };
  std::array<char, 64> link{};
  for (pid_t pid : *pids) {
    if (cancel.load(std::memory_order_acquire)) return false;
    if (pid == source_.pid) continue;
    int folder = ::open(fd_folder(pid).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) {
      if (errno == ENOENT || errno == ESRCH) continue;
      if ((errno == EACCES || errno == EPERM) && closed(pid)) continue;
      return false;
    }
    Directory dir(::fdopendir(folder));
    if (dir.get() == nullptr) {
      ::close(folder);
      return false;
    }
    std::size_t listed = 0;
    errno = 0;
    while (auto* entry = ::readdir(dir.get())) {
      if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
      if (++listed > kMaxScannedDescriptors) return false;
      ssize_t size = ::readlinkat(::dirfd(dir.get()), entry->d_name, link.data(), link.size());
      if (size < 0) {
        if (errno == ENOENT || errno == ESRCH) continue;  // closed meanwhile, or the process left
        if ((errno == EACCES || errno == EPERM) && closed(pid)) break;
        return false;
      }
      if (std::string_view(link.data(), static_cast<std::size_t>(size)) == anchor_->link) return false;
    }
    if (errno != 0 && errno != ENOENT && errno != ESRCH && !((errno == EACCES || errno == EPERM) && closed(pid))) {
      return false;
    }
  }
  seen_ = std::move(*pids);
  if (cursor) cursor_ = *cursor;
  return true;
}

bool SourceWatch::leader_holds() const {
  // Still leading its session, and, asked after that through the directory
  // of the anchored process, neither gone nor a zombie (whose working
  // folder is released at exit): the session id answered for that process.
  const pid_t leader = membership_.leader();
  if (anchor_->leader && ::getsid(leader) == leader) {
    std::array<char, 8> unused{};
    if (::readlinkat(anchor_->leader.get(), "cwd", unused.data(), unused.size()) >= 0) return true;
  }
  // Anything else (a zombie leader among them) is for the anchor to judge.
  return static_cast<bool>(membership_.verify());
}

SourceOutcome SourceWatch::recheck(int stream, const std::atomic<bool>& cancel) {
  if (cancel.load(std::memory_order_acquire)) return SourceOutcome::cancelled;
  if (!anchor_ || !anchor_->owner) return full(stream, cancel);
  auto ends = loopback_ends(stream);
  if (!ends || ends->peer != source_.peer || ends->local != source_.local) return full(stream, cancel);
  if (!leader_holds()) return full(stream, cancel);
  // The owner is still in the session...
  if (::getsid(source_.pid) != membership_.leader()) return full(stream, cancel);
  // ...and holds the socket at its descriptor, read through the directory
  // of the captured process: once that process has gone (even when its pid
  // names another one, which the session id above may then have been) the
  // read fails, and so does it for a zombie.
  std::array<char, 64> link{};
  ssize_t size = ::readlinkat(anchor_->owner.get(), anchor_->descriptor.c_str(), link.data(), link.size());
  if (size < 0 || std::string_view(link.data(), static_cast<std::size_t>(size)) != anchor_->link) {
    return full(stream, cancel);
  }
  // ...and no process created since holds it too...
  if (look_at_newcomers(cancel) != Newcomers::none_hold) return full(stream, cancel);
  // ...nor, every kFullScanInterval, any process at all: a copy may have
  // been passed to one that already existed. Any holder found, or any doubt,
  // is for the full scan to judge.
  if (Clock::now() - last_full_ >= kFullScanInterval) {
    if (!no_other_holder(cancel)) return full(stream, cancel);
    last_full_ = Clock::now();
  }
  return SourceOutcome::same;
}

}  // namespace kelto::platform
