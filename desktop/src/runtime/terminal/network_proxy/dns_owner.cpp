// The desktop side: launching, anchoring, questioning, killing and reaping
// the worker.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <thread>

#include "kelto_core/secret.hpp"
#include "kelto_platform/process.hpp"
#include "kelto_platform/socket_io.hpp"
#include "runtime/terminal/network_proxy/dns_worker.hpp"
#include "runtime/terminal/network_proxy/wiped.hpp"

namespace kelto::network_proxy {

using network_policy::IpAddress;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kPoll = std::chrono::milliseconds(5);
constexpr auto kSessionEmptyWait = std::chrono::milliseconds(200);

bool cancelled(const std::atomic<bool>& cancel) { return cancel.load(std::memory_order_acquire); }

}  // namespace

OwnedWorker::~OwnedWorker() {
  if (child_) (void)finish();
}

ProxyStatus OwnedWorker::anchor() {
  if (!child_ || child_->pid <= 1 || child_->pid == ::getpid()) return refuse(ProxyFailure::resolution_unavailable);
  auto membership = platform::SessionMembership::anchor(child_->pid);
  if (!membership) return refuse(ProxyFailure::resolution_unavailable);
  membership_ = *membership;
  return {};
}

ProxyResult<bool> OwnedWorker::observed_exit() {
  if (!child_) return refuse(ProxyFailure::resolution_unavailable);
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(child_->pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    if (errno == ECHILD) child_.reset();  // not ours to wait for any more
    return refuse(ProxyFailure::resolution_unavailable);
  }
  return info.si_pid == child_->pid;
}

ProxyResult<int> OwnedWorker::finish() {
  auto exited = observed_exit();
  if (!exited) return refuse(exited.error());
  if (membership_ && (!membership_->verify() || !membership_->signal_members(SIGKILL))) {
    return refuse(ProxyFailure::resolution_unavailable);
  }
  if (!child_) return refuse(ProxyFailure::resolution_unavailable);
  Child child = std::move(*child_);
  child_.reset();
  auto put_back = [&] {
    child_ = std::move(child);
    return refuse(ProxyFailure::resolution_unavailable);
  };
  if (::kill(-child.pid, SIGKILL) != 0) {
    const bool gone = errno == ESRCH;
    const bool foreign_but_empty = errno == EPERM && membership_ && *exited && [&] {
      auto members = membership_->live_members();
      return members && members->empty();
    }();
    if (!gone && !foreign_but_empty) return put_back();
  }
  if (membership_) {
    const auto until = Clock::now() + kSessionEmptyWait;
    for (;;) {
      auto members = membership_->live_members();
      if (members && members->empty()) break;
      if (Clock::now() >= until) return put_back();
      if (members) (void)membership_->signal_members(SIGKILL);
      std::this_thread::sleep_for(kPoll);
    }
  }
  int status = 0;
  for (;;) {
    if (::waitpid(child.pid, &status, 0) == child.pid) break;
    if (errno != EINTR) return put_back();
  }
  return status;
}

ProxyStatus DnsOwner::cleanup() {
  if (!worker_) return {};
  ProxyResult<int> finished = 0;
  if (worker_->child_present()) {
    worker_->close_input();
    finished = worker_->finish();
    if (worker_->child_present()) return refuse(finished ? ProxyFailure::resolution_unavailable : finished.error());
  }
  worker_.reset();
  if (!finished) return refuse(finished.error());
  return {};
}

ProxyResult<std::string> DnsOwner::exchange(std::string_view request, Clock::time_point deadline,
                                            const std::atomic<bool>& cancel) {
  OwnedWorker& worker = *worker_;
  if (auto anchored = worker.anchor(); !anchored) return refuse(anchored.error());
  // A worker that is gone already must not take this process with it.
  if (worker.input() < 0 || !platform::write_all_to_pipe(worker.input(), request)) {
    return refuse(ProxyFailure::resolution_unavailable);
  }
  UniqueFd output = worker.take_output();
  if (!output) return refuse(ProxyFailure::resolution_unavailable);
  int flags = ::fcntl(output.get(), F_GETFL);
  if (flags < 0 || ::fcntl(output.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return refuse(ProxyFailure::resolution_unavailable);
  }
  // The worker is finished on every early end; a failure to finish it wins
  // over the reason for ending.
  auto end_with = [&](ProxyFailure failure) -> ProxyResult<std::string> {
    auto finished = worker.finish();
    if (!finished) return refuse(finished.error());
    return refuse(failure);
  };
  WipedText reply;
  std::array<char, 1024> buffer{};
  bool ended = false;
  UniqueFd exit_handle;  // the worker's pidfd, once its reply has ended
  for (;;) {
    if (cancelled(cancel)) {
      secure_wipe(buffer.data(), buffer.size());
      return end_with(ProxyFailure::cancelled);
    }
    if (Clock::now() >= deadline) {
      secure_wipe(buffer.data(), buffer.size());
      return end_with(ProxyFailure::resolution_unavailable);
    }
    if (!ended) {
      ssize_t got = ::read(output.get(), buffer.data(), buffer.size());
      if (got > 0) {
        reply.text().append(buffer.data(), static_cast<std::size_t>(got));
        secure_wipe(buffer.data(), buffer.size());
        if (reply.size() > kLookupReplyLimit) return end_with(ProxyFailure::resolution_unavailable);
      } else if (got == 0) {
        ended = true;
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // A pause that ends as soon as the reply arrives.
        pollfd ready{.fd = output.get(), .events = POLLIN, .revents = 0};
        (void)::poll(&ready, 1, static_cast<int>(kPoll.count()));
      } else if (errno != EINTR) {
        return end_with(ProxyFailure::resolution_unavailable);
      }
      continue;
    }
    auto exited = worker.observed_exit();
    if (!exited) return refuse(exited.error());
    if (!*exited) {
      // A pause that ends as soon as the worker exits.
      if (!exit_handle) {
        if (auto pid = worker.pid()) {
          if (auto opened = platform::open_pidfd(*pid)) exit_handle = std::move(*opened);
        }
      }
      if (exit_handle) {
        pollfd gone{.fd = exit_handle.get(), .events = POLLIN, .revents = 0};
        (void)::poll(&gone, 1, static_cast<int>(kPoll.count()));
      } else {
        std::this_thread::sleep_for(kPoll);
      }
      continue;
    }
    auto status = worker.finish();
    if (!status) return refuse(status.error());
    if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) return refuse(ProxyFailure::resolution_unavailable);
    return std::string(std::move(reply.text()));
  }
}

ProxyResult<std::vector<IpAddress>> DnsOwner::resolve(std::string_view host, Clock::time_point deadline,
                                                      const std::atomic<bool>& cancel) {
  // A worker left from an earlier lookup is finished first.
  if (worker_) {
    if (auto cleared = cleanup(); !cleared) return refuse(cleared.error());
  }
  if (cancelled(cancel)) return refuse(ProxyFailure::cancelled);
  const auto now = Clock::now();
  if (deadline <= now) return refuse(ProxyFailure::resolution_unavailable);
  const auto budget = std::min<std::uint64_t>(
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count()),
      kLookupBudgetLimitMs);
  if (budget == 0) return refuse(ProxyFailure::resolution_unavailable);
  auto canonical = network_policy::canonical_host(host);
  if (!canonical || *canonical != host) return refuse(ProxyFailure::resolution_unavailable);
  if (auto literal = network_policy::parse_address(host)) {
    if (cancelled(cancel)) return refuse(ProxyFailure::cancelled);
    return std::vector<IpAddress>{*literal};
  }
  auto before = dns::executable_identity(executable_);
  if (!before) return refuse(before.error());
  WipedText request(json::write(LookupRequest{.protocol = 1, .host = std::string(host), .budget_ms = budget}));
  if (request.size() >= kLookupRequestLimit) return refuse(ProxyFailure::resolution_unavailable);
  request.text().push_back('\n');

  platform::SpawnOptions options;
  options.program = executable_;
  options.args = {std::string(kDnsWorkerSwitch)};
  options.new_session = true;
  options.stdin_mode = platform::Stdio::pipe;
  options.stdout_mode = platform::Stdio::pipe;
  options.stderr_mode = platform::Stdio::null;
  auto child = platform::spawn(options);
  if (!child) return refuse(ProxyFailure::resolution_unavailable);
  worker_.emplace(child->pid, std::move(child->stdin_pipe), std::move(child->stdout_pipe));

  auto exchanged = exchange(request.view(), deadline, cancel);
  request.clear();
  WipedText reply(exchanged ? std::move(*exchanged) : std::string());
  if (auto cleaned = cleanup(); !cleaned) return refuse(cleaned.error());
  if (!exchanged) return refuse(exchanged.error());
  if (cancelled(cancel)) return refuse(ProxyFailure::cancelled);

  auto after = dns::executable_identity(executable_);
  if (!after || *after != *before) return refuse(ProxyFailure::resolution_unavailable);
  auto decoded = json::read_text<LookupReply>(reply.view());
  reply.clear();
  if (!decoded || decoded->protocol != 1 || decoded->executable != *before || decoded->addresses.empty() ||
      decoded->addresses.size() > kLookupAddressLimit) {
    return refuse(ProxyFailure::resolution_unavailable);
  }
  std::vector<IpAddress> addresses;
  for (const auto& text : decoded->addresses) {
    auto address = network_policy::parse_address(text);
    if (!address) return refuse(ProxyFailure::resolution_unavailable);
    addresses.push_back(*address);
  }
  std::ranges::sort(addresses, dns::address_less);
  auto [first, last] = std::ranges::unique(addresses);
  addresses.erase(first, last);
  return addresses;
}

}  // namespace kelto::network_proxy
