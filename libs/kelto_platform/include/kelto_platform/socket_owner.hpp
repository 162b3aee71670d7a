#pragma once

// Which process holds the client end of an accepted loopback TCP connection,
// and whether it belongs to a given process session. The kernel names the
// client's socket once (one NETLINK_SOCK_DIAG lookup of the connection's
// exact address pair, in the namespace of the accepting socket: its inode and
// cookie), and the owner is found by the descriptor links "socket:[inode]"
// under /proc/<pid>/fd of the processes a session snapshot lists.
//
// Attribution is repeated before every step of a connection, so `SourceWatch`
// makes the repetition cheap: it keeps the owner's /proc directory open (it
// names that one process for good, never a later one with its pid) and the
// kernel's cursor of allocated pids, and on a re-check reads only the owner's
// one descriptor link and the tables of processes created since; only when
// the owner no longer holds the socket there, or after `kFullScanInterval`,
// does it look through every process again.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelto_core/result.hpp"
#include "kelto_platform/process.hpp"
#include "kelto_platform/session_membership.hpp"

namespace kelto::platform {

// One end of an IPv4 connection, address and port in host byte order.
struct Ipv4End {
  std::uint32_t address = 0;
  std::uint16_t port = 0;
  friend bool operator==(const Ipv4End&, const Ipv4End&) = default;
};

// The kernel's identity of a socket: its inode, its cookie and the inode of
// its network namespace; none of them zero for a captured socket.
struct SocketIdentity {
  std::uint64_t inode = 0;
  std::uint64_t cookie = 0;
  std::uint64_t netns = 0;
  friend bool operator==(const SocketIdentity&, const SocketIdentity&) = default;
};

// The captured owner of the client end of one connection.
struct SocketSource {
  Ipv4End peer;   // the client's endpoint
  Ipv4End local;  // the accepting endpoint
  StartTime process_start;
  pid_t pid = 0;
  bool in_session = false;
  SocketIdentity socket;
  int descriptor = -1;  // the lowest descriptor of the owner that holds it
  friend bool operator==(const SocketSource&, const SocketSource&) = default;
};

enum class SourceOutcome : std::uint8_t {
  same,
  changed,
  cancelled,             // the cancel flag was raised
  deadline,              // the 500 ms attribution window passed
  address,               // not IPv4 loopback on both ends, or another namespace
  snapshot,              // the session snapshot could not be taken (retried)
  race,                  // a table changed under the scan (retried)
  invalid_process,       // a pid of 0 or less
  too_many_descriptors,  // a table larger than the scan reads
  descriptor_unreadable,
  incomplete_identity,  // the kernel reported a zero identity value
  outside_session,      // the holder is not in the session
  ambiguous,            // a second process holds the socket
  not_found,            // no process holds it, or its holder has gone
};

// The processes of the current user with their in-session flags, in a
// stable order (SessionMembership::snapshot); a failure makes the attempt
// `snapshot`, which is retried within the window.
using ProcessSnapshot = std::function<Result<std::vector<SessionProcess>>(
    std::chrono::steady_clock::time_point window_end, const std::atomic<bool>& cancel)>;

inline constexpr std::chrono::milliseconds kAttributionWindow{500};
// The largest descriptor table a scan reads.
inline constexpr std::size_t kMaxScannedDescriptors = 16384;

// Finds the one process that holds the client end of `stream` (the accepted
// socket or a duplicate of it). Every outcome other than a source is a
// refusal.
[[nodiscard]] std::expected<SocketSource, SourceOutcome> capture_socket_source(
    int stream, const ProcessSnapshot& snapshot, const std::atomic<bool>& cancel);

// Captures again and compares: `same`, `changed` or the capture's failure.
[[nodiscard]] SourceOutcome revalidate_socket_source(const SocketSource& stored, int stream,
                                                     const ProcessSnapshot& snapshot,
                                                     const std::atomic<bool>& cancel);

// Readers of the procfs texts the re-check relies on (exposed for tests):
// the kernel's last allocated pid ("/proc/sys/kernel/ns_last_pid": digits
// and a newline), and the thread group id of a /proc/<pid>/status text,
// whose first line holds a name another process chose. Nothing for a text
// that does not read.
[[nodiscard]] std::optional<pid_t> parse_last_pid(std::string_view text) noexcept;
[[nodiscard]] std::optional<pid_t> parse_thread_group(std::string_view status) noexcept;

// The repeated check of one connection, kept beside it, for a client that
// must belong to the anchored session (less the excluded processes).
class SourceWatch {
 public:
  // How long the cheap re-check may go without looking through every
  // process's table: a copy of the socket passed (over a unix socket) to a
  // process that already existed, while its owner keeps its own, is only
  // seen that way.
  static constexpr std::chrono::milliseconds kFullScanInterval{100};

  // Captures the owner, remembering the processes looked through.
  [[nodiscard]] static std::expected<SourceWatch, SourceOutcome> capture(int stream, SessionMembership membership,
                                                                         std::vector<pid_t> excluded,
                                                                         const std::atomic<bool>& cancel);

  [[nodiscard]] const SocketSource& source() const noexcept { return source_; }

  // `same` while the session's anchor holds, the captured owner is still in
  // the session and holds the socket at the captured descriptor, and no
  // process that appeared since holds it too; otherwise (and every
  // kFullScanInterval) the full revalidation's answer.
  [[nodiscard]] SourceOutcome recheck(int stream, const std::atomic<bool>& cancel);

  // Whether no process holds the client's end any more (its last holder
  // closed it, or exited): the kernel reports the socket without an inode,
  // or, once it has dropped the connection, no table of the snapshot names
  // it. False whenever that cannot be shown, and for a socket that some
  // process, in the session or outside it, still holds.
  [[nodiscard]] bool orphaned(const std::atomic<bool>& cancel) const;

  // How many re-checks needed the full scan (for measurements).
  [[nodiscard]] std::uint64_t full_scans() const noexcept { return full_scans_; }

 private:
  SourceWatch(SessionMembership membership, std::vector<pid_t> excluded)
      : membership_(membership), excluded_(std::move(excluded)) {}
  // What a re-check reads instead of listing /proc; shared by copies of
  // the watch (only read through, never moved).
  struct Anchor;
  // The processes created since the last look, and how the look ended.
  enum class Newcomers : std::uint8_t { none_hold, one_holds, unknown };

  [[nodiscard]] ProcessSnapshot snapshot() const;
  SourceOutcome full(int stream, const std::atomic<bool>& cancel);
  void remember(const std::vector<SessionProcess>& processes);
  void anchor_owner();
  [[nodiscard]] Newcomers look_at_newcomers(const std::atomic<bool>& cancel);
  [[nodiscard]] Newcomers look_at_unseen(const std::atomic<bool>& cancel);
  // Whether the session's anchor still holds (SessionMembership::verify,
  // made cheap through the leader's kept directory).
  [[nodiscard]] bool leader_holds() const;
  // Whether no process but the owner has the socket in its table.
  [[nodiscard]] bool no_other_holder(const std::atomic<bool>& cancel);

  SessionMembership membership_;
  std::vector<pid_t> excluded_;
  SocketSource source_;
  std::vector<pid_t> seen_;  // processes already looked through, ascending
  std::shared_ptr<const Anchor> anchor_;
  // The kernel's last allocated pid when the newcomers were last looked at
  // (-1: unknown), and pids allocated since that /proc did not show yet: a
  // child mid-fork already holds its parent's descriptors but is not listed
  // until the fork completes, so such a pid is looked at again for a while.
  pid_t cursor_ = -1;
  struct Unseen {
    pid_t pid;
    std::chrono::steady_clock::time_point since;
  };
  std::vector<Unseen> unseen_;
  std::chrono::steady_clock::time_point listing_until_{};
  std::chrono::steady_clock::time_point last_full_{};  // of the last look at every table
  std::uint64_t full_scans_ = 0;
};

}  // namespace kelto::platform
