#pragma once

// Host names of agent commands are resolved in a worker process, one name per
// worker: kelto-desktop started again with "--private-command-network-dns",
// in a session of its own, with an empty environment. It reads one JSON line,
// resolves the name with getaddrinfo (so the system's resolver configuration,
// hosts file included, applies, and a resolver that hangs hangs only the
// worker), and writes one JSON reply that also names the identity of its own
// executable file. The desktop kills the worker's whole session and reaps it
// after every lookup, and accepts the reply only from the same, unchanged
// executable it measured before the launch and again after the exchange.

#include <netdb.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelto_browser_contract/network_policy.hpp"
#include "kelto_core/record.hpp"
#include "kelto_core/unique_fd.hpp"
#include "kelto_platform/session_membership.hpp"
#include "runtime/terminal/network_proxy/proxy_failure.hpp"

namespace kelto::network_proxy {

inline constexpr std::string_view kDnsWorkerSwitch = "--private-command-network-dns";
inline constexpr std::size_t kLookupRequestLimit = 512;  // the line, line feed included
inline constexpr std::size_t kLookupReplyLimit = 16384;
inline constexpr std::uint64_t kLookupBudgetLimitMs = 10000;
inline constexpr std::size_t kLookupAddressLimit = 64;
inline constexpr std::size_t kLookupRecordLimit = 256;

// The identity of an executable file; equal only when all seven are.
struct ExecutableIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t bytes = 0;
  std::int64_t modified = 0;
  std::int64_t nanos = 0;
  std::uint32_t mode = 0;
  std::uint32_t uid = 0;
  friend bool operator==(const ExecutableIdentity&, const ExecutableIdentity&) = default;
  static constexpr auto keys = json::keys(
      json::required("device", &ExecutableIdentity::device), json::required("inode", &ExecutableIdentity::inode),
      json::required("bytes", &ExecutableIdentity::bytes), json::required("modified", &ExecutableIdentity::modified),
      json::required("nanos", &ExecutableIdentity::nanos), json::required("mode", &ExecutableIdentity::mode),
      json::required("uid", &ExecutableIdentity::uid));
};

struct LookupRequest {
  std::uint8_t protocol = 1;
  std::string host;
  std::uint64_t budget_ms = 0;
  static constexpr auto keys =
      json::keys(json::required("protocol", &LookupRequest::protocol), json::required("host", &LookupRequest::host),
                 json::required("budget_ms", &LookupRequest::budget_ms));
};

struct LookupReply {
  std::uint8_t protocol = 1;
  ExecutableIdentity executable;
  std::vector<std::string> addresses;
  static constexpr auto keys = json::keys(json::required("protocol", &LookupReply::protocol),
                                          json::required("executable", &LookupReply::executable),
                                          json::required("addresses", &LookupReply::addresses));
};

// Whether the process was handled as a worker, and its exit status: the
// switch alone runs the worker; the switch followed by anything ends with 2
// and reads nothing; any other command line is not handled.
[[nodiscard]] std::pair<bool, int> run_worker_if_requested(std::span<const std::string> args);

namespace dns {

// The worker's whole life: 0 after a reply was written, 2 on every failure.
[[nodiscard]] int worker_entry();

// The identity of an executable that may be trusted to answer: a regular,
// non-empty file (no symbolic link) with an execute bit, writable by
// neither group nor others, owned by root or by this process's user.
[[nodiscard]] ProxyResult<ExecutableIdentity> executable_identity(const std::filesystem::path& path);

// The file this process runs.
[[nodiscard]] std::optional<std::filesystem::path> running_executable();

// The addresses of a host name within `limit` (an address literal is its own
// answer); nothing when the lookup fails, takes longer, or answers anything
// but plain TCP stream IPv4 and IPv6 addresses.
[[nodiscard]] std::optional<std::vector<network_policy::IpAddress>> lookup(std::string_view host,
                                                                         std::chrono::milliseconds limit);

// A getaddrinfo answer as a sorted set of addresses, or nothing: a record
// that is not a plain TCP stream IPv4 or IPv6 address (an IPv6 address with a
// scope id included), a loop, more than 256 records or more than 64
// distinct addresses fail the whole answer.
[[nodiscard]] std::optional<std::vector<network_policy::IpAddress>> numeric_addresses(const addrinfo* list);

// IPv4 before IPv6, then by their bytes.
[[nodiscard]] bool address_less(const network_policy::IpAddress& a, const network_policy::IpAddress& b);

}  // namespace dns

// One worker process of the desktop, from its launch until it is reaped.
class OwnedWorker {
 public:
  OwnedWorker(pid_t pid, UniqueFd input, UniqueFd output) : child_(Child{pid, std::move(input), std::move(output)}) {}
  OwnedWorker(const OwnedWorker&) = delete;
  OwnedWorker& operator=(const OwnedWorker&) = delete;
  // A worker still present is finished (killed and reaped) first.
  ~OwnedWorker();

  [[nodiscard]] bool child_present() const noexcept { return child_.has_value(); }
  [[nodiscard]] std::optional<pid_t> pid() const noexcept {
    return child_ ? std::optional<pid_t>(child_->pid) : std::nullopt;
  }
  [[nodiscard]] const std::optional<platform::SessionMembership>& membership() const noexcept { return membership_; }

  // Anchors on the worker: a live process other than this one that leads
  // its own session.
  [[nodiscard]] ProxyStatus anchor();
  void close_input() noexcept {
    if (child_) child_->input.reset();
  }
  [[nodiscard]] int input() const noexcept { return child_ ? child_->input.get() : -1; }
  [[nodiscard]] UniqueFd take_output() noexcept { return child_ ? std::move(child_->output) : UniqueFd(); }

  // Whether the worker has exited, without reaping it.
  [[nodiscard]] ProxyResult<bool> observed_exit();
  // Kills the worker's session and reaps it: its wait status.
  [[nodiscard]] ProxyResult<int> finish();

 private:
  struct Child {
    pid_t pid;
    UniqueFd input;
    UniqueFd output;
  };
  std::optional<platform::SessionMembership> membership_;
  std::optional<Child> child_;
};

// The name resolution of one command proxy: at most one worker at a time.
class DnsOwner {
 public:
  // `executable`: the file started as the worker (the running executable in
  // production).
  explicit DnsOwner(std::filesystem::path executable) : executable_(std::move(executable)) {}

  // 1 to 64 distinct addresses, ascending (IPv4 first), or
  // "command_network_resolution_unavailable" / "command_network_cancelled".
  [[nodiscard]] ProxyResult<std::vector<network_policy::IpAddress>> resolve(
      std::string_view host, std::chrono::steady_clock::time_point deadline, const std::atomic<bool>& cancel);

  // Finishes a worker still held; one that cannot be finished stays held.
  [[nodiscard]] ProxyStatus cleanup();

  [[nodiscard]] bool holds_worker() const noexcept { return worker_.has_value(); }

 private:
  [[nodiscard]] ProxyResult<std::string> exchange(std::string_view request,
                                                  std::chrono::steady_clock::time_point deadline,
                                                  const std::atomic<bool>& cancel);

  std::filesystem::path executable_;
  std::optional<OwnedWorker> worker_;
};

}  // namespace kelto::network_proxy
