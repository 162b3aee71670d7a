#include "runtime/terminal/network_proxy/owner.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "runtime/terminal/network_controls/network_controls.hpp"
#include "runtime/terminal/network_proxy/owner_inner.hpp"
#include "runtime/terminal/network_proxy/upstream.hpp"

namespace kelto::network_proxy {

namespace {

using Clock = std::chrono::steady_clock;

// Thread names as the system shows them (at most 15 bytes): the accept
// thread "command-proxy-owner" and the forwarding threads
// "command-proxy-stream".
constexpr const char* kOwnerThreadName = "cmd-proxy-owner";
constexpr const char* kStreamThreadName = "cmd-proxy-strm";
constexpr auto kTakeFailuresRetry = std::chrono::microseconds(200);

bool passed(const CommandDeadline& deadline) { return deadline && Clock::now() >= *deadline; }

void pause() { std::this_thread::sleep_for(kOwnerPause); }

// Shuts both directions; a socket that never connected is no error.
bool shut(const UniqueFd& socket) {
  if (!socket) return true;
  return ::shutdown(socket.get(), SHUT_RDWR) == 0 || errno == ENOTCONN;
}

// A thread that may be the one running this very destructor, or one that
// is still running when its last owner goes, is let go instead of joined.
void let_go(std::thread& thread, const std::shared_ptr<ThreadEnd>& end) {
  if (!thread.joinable()) return;
  if (thread.get_id() != std::this_thread::get_id() && end && end->finished.load(std::memory_order_acquire)) {
    thread.join();
  } else {
    thread.detach();
  }
}

using LeaseHandle = std::shared_ptr<network_policy::CommandPolicyLease>;

// Starts one of the owner's threads. A body that escapes by an exception is
// noted for the reaper (the process lives on); the thread lets go of the
// owner and the lease before it announces its end, so whoever reaps it
// never joins a thread that still holds them.
template <class Body>
std::thread owned_thread(const char* name, std::shared_ptr<ThreadEnd> end, std::shared_ptr<NativeOwner> owner,
                         LeaseHandle lease, Body body) {
  return std::thread([name, end = std::move(end), owner = std::move(owner), lease = std::move(lease),
                      body = std::move(body)]() mutable {
    ::pthread_setname_np(::pthread_self(), name);
    try {
      body(*owner, std::move(lease));
    } catch (...) {
      end->panicked.store(true, std::memory_order_release);
    }
    lease.reset();
    owner.reset();
    end->finished.store(true, std::memory_order_release);
  });
}

}  // namespace

std::optional<sockaddr_in> reserved_address(const sockaddr_storage& bound, socklen_t size) {
  if (bound.ss_family != AF_INET || size != sizeof(sockaddr_in)) return std::nullopt;
  sockaddr_in address{};
  std::memcpy(&address, &bound, sizeof(address));
  if ((ntohl(address.sin_addr.s_addr) >> 24) != 127 || address.sin_port == 0) return std::nullopt;
  return address;
}

// ---- ReservedListener -----------------------------------------------------

namespace {

Result<sockaddr_in> bound_address(int socket) {
  sockaddr_storage bound{};
  socklen_t size = sizeof(bound);
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&bound), &size) != 0) return fail(kControlsUnavailable);
  auto address = reserved_address(bound, size);
  if (!address) return fail(kControlsUnavailable);
  return *address;
}

}  // namespace

Result<ReservedListener> ReservedListener::reserve() {
  UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!socket) return fail(kControlsUnavailable);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  any.sin_port = 0;
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&any), sizeof(any)) != 0 ||
      ::listen(socket.get(), SOMAXCONN) != 0) {
    return fail(kControlsUnavailable);
  }
  auto address = KELTO_TRY(bound_address(socket.get()));
  ReservedListener reserved(std::move(socket), address);
  reserved.upstream = KELTO_TRY(Upstream::prepare(std::nullopt, std::nullopt));
  return reserved;
}

Result<ReservedListener> ReservedListener::duplicate() const {
  if (!listener_) return fail(kControlsUnavailable);
  UniqueFd copy(::fcntl(listener_.get(), F_DUPFD_CLOEXEC, 0));
  if (!copy) return fail(kControlsUnavailable);
  auto address = KELTO_TRY(bound_address(copy.get()));
  if (address.sin_family != address_.sin_family || address.sin_addr.s_addr != address_.sin_addr.s_addr ||
      address.sin_port != address_.sin_port) {
    return fail(kControlsUnavailable);
  }
  ReservedListener out(std::move(copy), address);
  out.reach_dependencies = reach_dependencies;
  out.upstream = upstream;
  out.inspection = inspection;
  return out;
}

// ---- CommandProxy ---------------------------------------------------------

Result<CommandProxy> CommandProxy::attach(Attach attach) {
  if (passed(attach.deadline)) return fail(kControlsUnavailable);
  KELTO_TRY(validate_admission(attach.admission, &network_controls::validate));
  auto request_policy = KELTO_TRY(network_controls::requests::RequestPolicy::compile(attach.admission.policy));
  auto state = KELTO_TRY(CommandNetworkState::new_with_expected_helper(
      attach.admission, attach.observation, std::move(attach.excluded), attach.expected_helper));

  const sockaddr_in address = attach.listener.address();
  auto inner = std::make_unique<NativeOwner::Inner>(attach.environment.dns_executable,
                                                    attach.listener.take_descriptor());
  inner->reach_dependencies = std::move(attach.listener.reach_dependencies);
  inner->admission = std::move(attach.admission);
  inner->request_policy.emplace(std::move(request_policy));
  inner->upstream = std::move(attach.listener.upstream);
  inner->state = std::move(state);
  inner->inspection = std::move(attach.listener.inspection);
  inner->browser_restriction = std::move(attach.browser_restriction);
  inner->expected_helper = std::move(attach.expected_helper);
  inner->owner_revision = std::move(attach.environment.owner_revision);
  inner->deadline = attach.deadline;
  auto owner = std::make_shared<NativeOwner>(std::move(inner));

  auto registered = attach.registry.register_target(owner);
  if (!registered) {
    // Never registered, so nobody else will stop it.
    (void)owner->retire();
    return fail(kControlsUnavailable);
  }
  auto lease = std::make_shared<network_policy::CommandPolicyLease>(std::move(*registered));
  CommandProxy proxy(address, owner, lease);

  auto end = std::make_shared<ThreadEnd>();
  std::thread thread;
  try {
    thread = owned_thread(kOwnerThreadName, end, owner, lease,
                          [deadline = attach.deadline](NativeOwner& running, LeaseHandle held) {
                            running.accept_loop(std::move(held), deadline);
                          });
  } catch (const std::system_error&) {
    return fail(kControlsUnavailable);  // `proxy` retires the lease, and so the owner
  }
  auto handle = owner->inner_->owner_thread.lock(kStateUnavailable);
  if (!handle) {
    thread.detach();
    return fail(kStateUnavailable);
  }
  (*handle)->thread.emplace(std::move(thread));
  (*handle)->end = std::move(end);
  return proxy;
}

CommandProxy::~CommandProxy() {
  // The owner's threads share the lease; retiring it here, not when the last
  // of them lets go, is what stops them.
  if (lease_) (void)lease_->retire();
}

const std::shared_ptr<CommandNetworkState>& CommandProxy::network_state() const noexcept {
  return owner_->network_state();
}

Result<std::vector<ProxyFailure>> CommandProxy::take_failures() const {
  if (!owner_) return fail(kControlsUnavailable);
  return owner_->take_failures();
}

Result<CommandProxy> attach_browser(ReservedListener listener, CommandNetworkAdmission admission,
                                    platform::SessionMembership observation, std::vector<pid_t> excluded,
                                    network_policy::CommandPolicyRegistry registry,
                                    const std::vector<std::string>& approved_origins, ProxyEnvironment environment) {
  auto restriction = network_policy::BrowserRestriction::make(approved_origins);
  if (!restriction) return fail("terminal_request_invalid");
  return CommandProxy::attach({.listener = std::move(listener),
                               .admission = std::move(admission),
                               .observation = observation,
                               .excluded = std::move(excluded),
                               .registry = std::move(registry),
                               .deadline = std::nullopt,
                               .expected_helper = nullptr,
                               .browser_restriction = std::move(*restriction),
                               .environment = std::move(environment)});
}

// ---- NativeOwner ----------------------------------------------------------

NativeOwner::NativeOwner(std::unique_ptr<Inner> inner) : inner_(std::move(inner)) {}

const std::shared_ptr<CommandNetworkState>& NativeOwner::network_state() const noexcept { return inner_->state; }

NativeOwner::~NativeOwner() {
  stopping_.store(true, std::memory_order_release);
  {
    auto handle = inner_->owner_thread.lock_ignoring_poison();
    if (handle->thread) let_go(*handle->thread, handle->end);
  }
  auto table = inner_->resources.lock_ignoring_poison();
  for (auto& [id, worker] : table->workers) {
    (void)shut(worker.stream);
    (void)shut(worker.upstream);
    let_go(worker.thread, worker.end);
  }
}

void NativeOwner::failure(ProxyFailure code) {
  if (code == ProxyFailure::none) return;
  auto table = inner_->resources.lock(kControlsUnavailable);
  if (!table) return;
  auto& reported = (*table)->reported;
  if (std::find(reported.begin(), reported.end(), code) != reported.end()) return;
  reported.push_back(code);
  (*table)->failures.push_back(code);
}

Result<std::vector<ProxyFailure>> NativeOwner::take_failures() {
  const auto until = Clock::now() + kTakeFailuresBudget;
  for (;;) {
    auto tried = KELTO_TRY(inner_->resources.try_lock(kControlsUnavailable));
    if (tried) {
      std::vector<ProxyFailure> out = std::move((*tried)->failures);
      (*tried)->failures.clear();
      return out;
    }
    if (Clock::now() >= until) return fail(kControlsUnavailable);
    std::this_thread::sleep_for(kTakeFailuresRetry);
  }
}

std::optional<std::size_t> NativeOwner::connection_count() {
  auto tried = inner_->resources.try_lock(kControlsUnavailable);
  if (!tried || !*tried) return std::nullopt;
  return (**tried)->workers.size();
}

ProxyResult<std::vector<network_policy::IpAddress>> NativeOwner::resolve(std::string_view host,
                                                                         CommandDeadline deadline) {
  const auto now = Clock::now();
  Clock::time_point until;
  if (!deadline) {
    until = now + std::chrono::seconds(30);
  } else if (now >= *deadline) {
    return refuse(ProxyFailure::source_unavailable);
  } else {
    until = std::min(now + std::chrono::seconds(30), *deadline);
  }
  if (stopping()) return refuse(ProxyFailure::cancelled);
  for (;;) {
    if (Clock::now() >= until) return refuse(ProxyFailure::resolution_unavailable);
    auto tried = inner_->dns.try_lock(kControlsUnavailable);
    if (!tried) return refuse(ProxyFailure::resolution_unavailable);
    if (*tried) return (**tried)->resolve(host, until, stopping_);
    pause();
    if (stopping()) return refuse(ProxyFailure::cancelled);
  }
}

ProxyStatus NativeOwner::helper_current() const {
  const auto& admission = inner_->admission;
  std::optional<std::string> current;
  if (const auto& helper = inner_->expected_helper) {
    if (helper->runtime_session_id() != admission.runtime_session_id || !helper->revalidate()) {
      return refuse(ProxyFailure::source_unavailable);
    }
    current = helper->owner_revision();
  } else if (inner_->owner_revision) {
    current = inner_->owner_revision(admission.runtime_session_id);
  }
  if (!current || *current != admission.native_owner_revision) return refuse(ProxyFailure::source_unavailable);
  return {};
}

bool NativeOwner::requires_inspection(std::string_view host, std::uint16_t port) const {
  if (inner_->request_policy && inner_->request_policy->requires_inspection(host, port)) return true;
  return inner_->inspection && inner_->inspection->authority() &&
         inner_->inspection->authority()->binds(host, port);
}

std::optional<CommandNetworkAdmission> NativeOwner::policy_admission() {
  if (stopping()) return std::nullopt;
  auto admission = inner_->state->policy_admission();
  if (!admission) return std::nullopt;
  return std::move(*admission);
}

std::vector<std::string> NativeOwner::reach_dependencies() { return inner_->reach_dependencies; }

Status NativeOwner::reap(Resources& resources) {
  std::vector<std::uint64_t> done;
  for (const auto& [id, worker] : resources.workers) {
    if (worker.end->finished.load(std::memory_order_acquire)) done.push_back(id);
  }
  for (std::uint64_t id : done) {
    auto node = resources.workers.extract(id);
    Worker& worker = node.mapped();
    if (worker.thread.joinable()) worker.thread.join();
    worker.stream.reset();
    worker.upstream.reset();
    if (worker.end->panicked.load(std::memory_order_acquire)) return fail(kControlsUnavailable);
  }
  return {};
}

void NativeOwner::accept_loop(std::shared_ptr<network_policy::CommandPolicyLease> lease, CommandDeadline deadline) {
  for (;;) {
    if (stopping() || passed(deadline)) break;
    auto locked = inner_->resources.lock(kControlsUnavailable);
    if (!locked) {
      pause();
      continue;
    }
    auto table = std::move(*locked);
    auto record = [&](ProxyFailure code) {
      // `failure` takes the table itself: let go of it first.
      { auto released = std::move(table); }
      failure(code);
      pause();
    };
    if (!reap(*table)) {
      record(ProxyFailure::source_unavailable);
      continue;
    }
    if (!table->listener) {
      { auto released = std::move(table); }
      pause();
      continue;
    }
    UniqueFd connection(::accept4(table->listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!connection) {
      const int error = errno;
      if (error == EINTR) continue;
      if (error == EAGAIN || error == EWOULDBLOCK) {
        { auto released = std::move(table); }
        pause();
      } else {
        record(ProxyFailure::transport_unavailable);
      }
      continue;
    }
    if (table->workers.size() >= kMaxConnections) {
      connection.reset();
      record(ProxyFailure::capacity_unavailable);
      continue;
    }
    UniqueFd stream(::fcntl(connection.get(), F_DUPFD_CLOEXEC, 0));
    if (!stream) {
      connection.reset();
      record(ProxyFailure::transport_unavailable);
      continue;
    }
    if (table->next_id == std::numeric_limits<std::uint64_t>::max()) {
      connection.reset();
      stream.reset();
      record(ProxyFailure::capacity_unavailable);
      continue;
    }
    const std::uint64_t id = ++table->next_id;
    auto end = std::make_shared<ThreadEnd>();
    std::thread thread;
    try {
      thread = owned_thread(kStreamThreadName, end, shared_from_this(), lease,
                            [id, client = std::move(connection), deadline](NativeOwner& running,
                                                                           LeaseHandle held) mutable {
                              running.failure(running.forward(id, std::move(client), std::move(held), deadline));
                            });
    } catch (const std::system_error&) {
      stream.reset();
      record(ProxyFailure::capacity_unavailable);
      continue;
    }
    table->workers.emplace(id, Worker{.destination = std::nullopt,
                                      .proxy = std::nullopt,
                                      .thread = std::move(thread),
                                      .end = std::move(end),
                                      .stream = std::move(stream),
                                      .upstream = UniqueFd()});
  }
  stopping_.store(true, std::memory_order_release);
  (void)inner_->state->retire_bounded();
}

Status NativeOwner::retire() {
  stopping_.store(true, std::memory_order_release);
  const auto window = Clock::now() + kOwnerRetireWindow;
  for (;;) {
    auto state_retired = inner_->state->retire_bounded();
    if (!state_retired && state_retired.error().code() == kStateUnavailable) return state_retired;

    bool table_done = false;
    bool dns_done = false;
    bool thread_done = false;
    {
      auto tried = KELTO_TRY(inner_->resources.try_lock(kControlsUnavailable));
      if (tried) {
        Resources& table = **tried;
        table.listener.reset();
        for (auto& [id, worker] : table.workers) {
          if (!shut(worker.stream) || !shut(worker.upstream)) return fail(kControlsUnavailable);
        }
        KELTO_TRY(reap(table));
        table_done = table.workers.empty();
      }
    }
    {
      auto tried = KELTO_TRY(inner_->dns.try_lock(kStateUnavailable));
      if (tried) {
        if ((*tried)->holds_worker() && !(*tried)->cleanup()) return fail(kControlsUnavailable);
        dns_done = true;
      }
    }
    {
      auto tried = KELTO_TRY(inner_->owner_thread.try_lock(kControlsUnavailable));
      if (tried) {
        OwnerThread& handle = **tried;
        if (handle.thread && handle.end->finished.load(std::memory_order_acquire)) {
          handle.thread->join();
          handle.thread.reset();
          if (handle.end->panicked.load(std::memory_order_acquire)) return fail(kControlsUnavailable);
        }
        thread_done = !handle.thread;
      }
    }
    if (table_done && dns_done && thread_done && state_retired) return {};
    if (Clock::now() >= window) return fail(kControlsUnavailable);
    pause();
  }
}

Status NativeOwner::retire_destination(std::string_view host, std::uint16_t port) {
  KELTO_TRY(inner_->state->retire_destination(host, port));
  auto tried = inner_->resources.try_lock(kControlsUnavailable);
  if (!tried || !*tried) return fail(kControlsUnavailable);
  for (auto& [id, worker] : (**tried)->workers) {
    const bool to = worker.destination && worker.destination->first == host && worker.destination->second == port;
    const bool through = worker.proxy && worker.proxy->first == host && worker.proxy->second == port;
    if (!to && !through) continue;
    if (!shut(worker.stream) || !shut(worker.upstream)) return fail(kControlsUnavailable);
  }
  return {};
}

}  // namespace kelto::network_proxy
