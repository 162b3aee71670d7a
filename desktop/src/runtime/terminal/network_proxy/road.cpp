// The road of one accepted connection, run on its own forwarding thread:
// attribution, one request, the browser restriction, the destination and
// shared rules, the request rules, pinning, a person's decision where the
// policy asks, the upstream connection, then the pump or TLS inspection.
//
// Every refusal closes the client without a byte of answer (the SOCKS5
// protocol refusals of the request reader excepted); the failure reaches
// the command only through its findings. The checks below travel with the
// connection and are asked again before every blocking step, so a policy
// change, a retirement or a client handed to another process ends the
// connection at its next step.

#include <fcntl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <string>
#include <utility>
#include <vector>

#include "kelto_core/secret.hpp"
#include "runtime/terminal/network_controls/network_controls.hpp"
#include "runtime/terminal/network_proxy/browser_tls.hpp"
#include "runtime/terminal/network_proxy/owner_inner.hpp"
#include "runtime/terminal/network_proxy/road.hpp"
#include "runtime/terminal/network_proxy/socks5.hpp"
#include "runtime/terminal/network_proxy/transport.hpp"

namespace kelto::network_proxy {

namespace {

using Clock = std::chrono::steady_clock;
using network_controls::NetworkDecision;
using network_policy::CommandPolicyLease;

ProxyFailure failure_of(const ProxyStatus& status) { return status ? ProxyFailure::none : status.error(); }

// A duplicate that no later exec inherits.
UniqueFd duplicate(int socket) { return UniqueFd(::fcntl(socket, F_DUPFD_CLOEXEC, 0)); }

// The request's headers as the request rules read them, zeroed on release.
class RuleHeaders {
 public:
  explicit RuleHeaders(const std::vector<Header>& headers) {
    fields_.reserve(headers.size());
    for (const Header& header : headers) fields_.emplace_back(header.name.view(), header.value.view());
  }
  RuleHeaders(const RuleHeaders&) = delete;
  RuleHeaders& operator=(const RuleHeaders&) = delete;
  ~RuleHeaders() {
    for (auto& [name, value] : fields_) {
      secure_wipe(name);
      secure_wipe(value);
    }
  }
  [[nodiscard]] std::span<const network_controls::requests::HeaderField> fields() const { return fields_; }

 private:
  std::vector<network_controls::requests::HeaderField> fields_;
};

// The policy locks of one step, released in reverse order of taking: the
// allowed connection's lock before the lease's effect.
struct StepHolds {
  network_policy::CommandPolicyEffect lease;
  std::optional<ConnectionEffect> connection;
};

}  // namespace

// The state of one connection on its way through the road.
class NativeOwner::Road {
 public:
  Road(NativeOwner& owner, std::uint64_t id, UniqueFd client, std::shared_ptr<CommandPolicyLease> lease,
       CommandDeadline deadline)
      : owner_(owner), inner_(*owner.inner_), id_(id), client_(std::move(client)), lease_(std::move(lease)),
        deadline_(deadline) {}

  ProxyStatus run();

  // ---- the check contexts

  // Is the connection still the one the command's process opened (14).
  [[nodiscard]] ProxyFailure source_check() {
    if (!source_) return ProxyFailure::source_unavailable;
    return (*source_)();
  }

  [[nodiscard]] ProxyFailure guard() {
    if (owner_.stopping()) return ProxyFailure::cancelled;
    if (auto current = owner_.helper_current(); !current) return current.error();
    if (!pin_) return ProxyFailure::source_unavailable;
    if (inner_.browser_restriction) {
      if (auto checked = inner_.browser_restriction->check(pin_->host, pin_->port, true); !checked) {
        return checked.error();
      }
    }
    if (inspected_ && !authority_usable()) return ProxyFailure::vault_unavailable;
    if (auto shared = lease_->shared_destination(pin_->host, pin_->port, label_); !shared) return shared.error();
    if (selected_proxy_) {
      if (auto shared = lease_->shared_destination(selected_proxy_->host, selected_proxy_->port,
                                                   selected_proxy_->protocol);
          !shared) {
        return shared.error();
      }
    }
    return source_check();
  }

  [[nodiscard]] ProxyResult<EffectHold> hold() {
    if (!pin_) return refuse(ProxyFailure::source_unavailable);
    std::array<network_policy::Destination, 2> destinations{
        network_policy::Destination{pin_->host, pin_->port}, network_policy::Destination{}};
    std::size_t count = 1;
    if (selected_proxy_) destinations[count++] = {selected_proxy_->host, selected_proxy_->port};
    auto effect = lease_->destination_effects(std::span(destinations.data(), count));
    if (!effect) return refuse(effect.error());
    StepHolds holds{std::move(*effect), std::nullopt};
    if (resolved_) {
      auto connection = resolved_->effect();
      if (!connection) return refuse(connection.error());  // the lease's hold goes with `holds`
      holds.connection.emplace(std::move(*connection));
    }
    if (owner_.stopping()) return refuse(ProxyFailure::cancelled);
    return EffectHold(std::move(holds));
  }

  [[nodiscard]] ProxyFailure proxy_selected(std::string_view host, std::uint16_t port,
                                            std::optional<std::string_view> protocol) {
    {
      auto table = inner_.resources.lock(kControlsUnavailable);
      if (!table) return ProxyFailure::source_unavailable;
      auto worker = (*table)->workers.find(id_);
      if (worker == (*table)->workers.end()) return ProxyFailure::source_unavailable;
      worker->second.proxy.emplace(std::string(host), port);
    }
    selected_proxy_ = SelectedProxy{std::string(host), port,
                                    protocol ? std::optional<std::string>(*protocol) : std::nullopt};
    return guard();
  }

  [[nodiscard]] ProxyStatus browser_tls_check(std::string_view host, std::uint16_t port) {
    KELTO_TRY(owner_.helper_current());
    KELTO_TRY(lease_->shared_destination(host, port, "https"));
    if (auto source = source_check(); source != ProxyFailure::none) return refuse(source);
    return {};
  }

 private:
  struct SelectedProxy {
    std::string host;
    std::uint16_t port = 0;
    std::optional<std::string> protocol;
  };

  [[nodiscard]] bool authority_usable() const {
    return inner_.inspection && inner_.inspection->authority() && inner_.inspection->authority()->usable();
  }

  [[nodiscard]] ProxyStatus record_destination(const request::ProxyRequest& request);
  [[nodiscard]] ProxyStatus browser_restriction(const request::ProxyRequest& request, bool socks5);
  [[nodiscard]] ProxyStatus pin(const request::ProxyRequest& request);
  [[nodiscard]] ProxyStatus wait_for_person(const request::ProxyRequest& request, bool socks5);
  [[nodiscard]] ProxyStatus revalidate_pin();
  [[nodiscard]] ProxyResult<Wire> connect_upstream(const request::ProxyRequest& request);
  [[nodiscard]] ProxyStatus keep_upstream_copy(const Wire& wire);
  [[nodiscard]] ProxyStatus transfer(socks5::FirstRequest first, Wire wire);

  [[nodiscard]] const std::atomic<bool>& cancel() const {
    return resolved_ ? resolved_->cancel_flag() : owner_.stopping_flag();
  }
  [[nodiscard]] ResolveName resolver() {
    return [this](std::string_view host, PinDeadline deadline) { return owner_.resolve(host, deadline); };
  }
  [[nodiscard]] EffectHolder holder() {
    return [this]() { return hold(); };
  }
  [[nodiscard]] ConnectionGuard connection_guard() {
    return [this]() { return guard(); };
  }

  NativeOwner& owner_;
  Inner& inner_;
  std::uint64_t id_;
  UniqueFd client_;
  std::shared_ptr<CommandPolicyLease> lease_;
  CommandDeadline deadline_;

  std::optional<platform::SourceWatch> captured_;
  std::unique_ptr<SessionSourceCheck> source_;
  std::optional<PinnedDestination> pin_;
  std::optional<std::string_view> label_;
  bool inspected_ = false;
  std::optional<ResolvedConnection> resolved_;
  std::optional<SelectedProxy> selected_proxy_;
};

ProxyStatus NativeOwner::Road::run() {
  CommandNetworkState& state = *inner_.state;

  // 1-3: attribution, the check copy, the read deadline.
  captured_.emplace(KELTO_TRY(state.capture(client_.get(), deadline_)));
  UniqueFd check_copy = duplicate(client_.get());
  if (!check_copy) return refuse(ProxyFailure::transport_unavailable);
  std::function<bool()> helper_holds;
  if (const auto& helper = state.expected_helper()) {
    helper_holds = [helper]() { return helper->revalidate().has_value(); };
  }
  source_ = std::make_unique<SessionSourceCheck>(*captured_, std::move(check_copy), state.retired_flag(), deadline_,
                                                 std::move(helper_holds));
  const auto now = Clock::now();
  Clock::time_point read_deadline = now + kReadHeadBound;
  if (deadline_) {
    if (now >= *deadline_) return refuse(ProxyFailure::source_unavailable);
    read_deadline = std::min(read_deadline, *deadline_);
  }

  // 4: one request. Until the destination is known, a reply is written
  // under the lease's plain effect.
  const SourceCheck source = [this]() { return source_check(); };
  const EffectHolder reading_hold = [this]() -> ProxyResult<EffectHold> {
    auto effect = lease_->effect();
    if (!effect) return refuse(ProxyFailure::source_unavailable);
    return EffectHold(std::move(*effect));
  };
  auto first = KELTO_TRY(socks5::read_request(client_.get(), read_deadline, owner_.stopping_flag(), source,
                                              reading_hold));
  const request::ProxyRequest& request = first.request;

  // 5-7: the browser restriction, the worker's destination, the lease's
  // effect for this destination.
  if (inner_.browser_restriction) KELTO_TRY(browser_restriction(request, first.socks5));
  KELTO_TRY(record_destination(request));
  {
    const network_policy::Destination destination{request.host, request.port};
    auto effect = lease_->destination_effects(std::span(&destination, 1));
    if (!effect) return refuse(effect.error());
  }

  // 8: whether the connection must be inspected.
  if (first.socks5) {
    if (owner_.requires_inspection(request.host, request.port)) return refuse(ProxyFailure::inspection_unavailable);
  } else if (request.connect) {
    inspected_ = owner_.requires_inspection(request.host, request.port);
    if (inspected_ && inner_.browser_restriction) return refuse(ProxyFailure::inspection_unavailable);
  }

  // 9: a browser task's tunnel answers its CONNECT and records the TLS first
  // flight, whose server name must be the destination's.
  if (inner_.browser_restriction) {
    const browser_tls::TunnelCheck check = [this, &request]() {
      return browser_tls_check(request.host, request.port);
    };
    first.following = KELTO_TRY(browser_tls::confirm_for_host(client_.get(), request.host, std::move(first.following),
                                                              deadline_, owner_.stopping_flag(), check, *lease_));
  }

  // 10-12: the inspection authority, the request rules, the shared rules.
  if (inspected_ && !authority_usable()) return refuse(ProxyFailure::vault_unavailable);
  if (!request.connect) {
    KELTO_TRY(request.validate_inspected());
    const RuleHeaders headers(request.headers);
    if (!inner_.request_policy->allows(request.host, request.port, request.method, request.path.view(),
                                       headers.fields())) {
      return refuse(ProxyFailure::request_denied);
    }
  }
  if (inspected_ || (inner_.browser_restriction && request.connect)) {
    label_ = "https";
  } else if (!request.connect) {
    label_ = "http";
  }
  KELTO_TRY(lease_->shared_destination(request.host, request.port, label_));

  // 13-14: pinning, and a person's decision where the policy asks.
  KELTO_TRY(pin(request));
  if (KELTO_TRY(pin_->requires_confirmation(*lease_, label_))) KELTO_TRY(wait_for_person(request, first.socks5));

  // 15-17: still the admitted controls, the same addresses, then upstream.
  KELTO_TRY(owner_.helper_current());
  KELTO_TRY(revalidate_pin());
  auto wire = KELTO_TRY(connect_upstream(request));

  // 18-20.
  KELTO_TRY(keep_upstream_copy(wire));
  return transfer(std::move(first), std::move(wire));
}

ProxyStatus NativeOwner::Road::browser_restriction(const request::ProxyRequest& request, bool socks5) {
  if (socks5 || !request.connect) return refuse(ProxyFailure::destination_denied);
  KELTO_TRY(lease_->shared_destination(request.host, request.port, "https"));
  const auto policy = KELTO_TRY(lease_->destination_policy());
  if (network_controls::decision(policy, request.host, request.port) == NetworkDecision::deny) {
    return refuse(ProxyFailure::destination_denied);
  }
  return inner_.browser_restriction->check(request.host, request.port, request.connect);
}

ProxyStatus NativeOwner::Road::record_destination(const request::ProxyRequest& request) {
  auto table = inner_.resources.lock(kControlsUnavailable);
  if (!table) return refuse(ProxyFailure::source_unavailable);
  auto worker = (*table)->workers.find(id_);
  if (worker == (*table)->workers.end()) return refuse(ProxyFailure::source_unavailable);
  worker->second.destination.emplace(request.host, request.port);
  return {};
}

ProxyStatus NativeOwner::Road::pin(const request::ProxyRequest& request) {
  const auto local = KELTO_TRY(destination::local_addresses());
  const auto policy = KELTO_TRY(lease_->destination_policy());
  pin_.emplace(KELTO_TRY(PinnedDestination::prepare(request.host, request.port, policy, local, resolver(), deadline_)));
  return {};
}

ProxyStatus NativeOwner::Road::revalidate_pin() {
  const auto policy = KELTO_TRY(lease_->destination_policy());
  const auto local = KELTO_TRY(destination::local_addresses());
  pin_.emplace(KELTO_TRY(PinnedDestination::revalidate(*pin_, policy, local, resolver(), deadline_)));
  return {};
}

ProxyStatus NativeOwner::Road::wait_for_person(const request::ProxyRequest& request, bool socks5) {
  const CommandNetworkProtocol protocol = socks5            ? CommandNetworkProtocol::socks5
                                          : request.connect ? CommandNetworkProtocol::connect
                                                            : CommandNetworkProtocol::http_forward;
  auto resolved = hold_for_decision(*inner_.state, client_.get(), *captured_, pin_->clone(), protocol, deadline_,
                                    owner_.stopping_flag());
  if (!resolved) {
    // `none`: a person denied it, and there is nothing to record. A wait
    // that ends because the owner is retiring may find its entry already
    // dropped by the state's retirement; that is still a cancellation.
    if (resolved.error() != ProxyFailure::none && owner_.stopping()) return refuse(ProxyFailure::cancelled);
    return refuse(resolved.error());
  }
  resolved_.emplace(std::move(*resolved));
  return {};
}

ProxyResult<Wire> NativeOwner::Road::connect_upstream(const request::ProxyRequest& request) {
  const auto policy = KELTO_TRY(lease_->destination_policy());
  if (!inner_.upstream) return refuse(ProxyFailure::proxy_unavailable);
  return road_steps::connect_upstream(*inner_.upstream, request, *pin_, policy, deadline_, cancel(),
                                      connection_guard(), holder(),
                                      [this](std::string_view host, std::uint16_t port,
                                             std::optional<std::string_view> protocol) {
                                        return proxy_selected(host, port, protocol);
                                      },
                                      resolver());
}

ProxyStatus NativeOwner::Road::keep_upstream_copy(const Wire& wire) {
  if (!PeerAddress::of_peer(wire.socket())) return refuse(ProxyFailure::transport_unavailable);
  auto table = inner_.resources.lock(kControlsUnavailable);
  if (!table) return refuse(ProxyFailure::source_unavailable);
  if (owner_.stopping()) return refuse(ProxyFailure::cancelled);
  auto worker = (*table)->workers.find(id_);
  if (worker == (*table)->workers.end()) return refuse(ProxyFailure::source_unavailable);
  UniqueFd copy = duplicate(wire.socket());
  if (!copy) return refuse(ProxyFailure::transport_unavailable);
  worker->second.upstream = std::move(copy);
  return {};
}

ProxyStatus NativeOwner::Road::transfer(socks5::FirstRequest first, Wire wire) {
  auto peer = PeerAddress::of_peer(wire.socket());
  if (!peer) return refuse(ProxyFailure::transport_unavailable);
  UniqueFd checks_copy = duplicate(wire.socket());
  if (!checks_copy) return refuse(ProxyFailure::transport_unavailable);
  const request::ProxyRequest& request = first.request;

  if (first.socks5 || (request.connect && !inspected_)) {
    WipedText to_upstream(std::string(request.upstream_head.view()));
    to_upstream.text().append(first.following.view());
    first.following.clear();
    WipedText to_client;
    if (!inner_.browser_restriction) {
      auto local = PeerAddress::of_local(wire.socket());
      if (!local) return refuse(ProxyFailure::transport_unavailable);
      auto reply = protocol::success_reply(first.socks5, request.connect, *local);
      if (!reply) return refuse(ProxyFailure::transport_unavailable);
      to_client = std::move(*reply);
    }
    const UpstreamChecks checks{.guard = connection_guard(),
                                .upstream_copy = checks_copy.get(),
                                .upstream_peer = *peer,
                                .client_orphaned = [this] { return source_ && source_->client_orphaned(); }};
    const ProxyFailure pumped = transport::pump_wire_effects(std::move(client_), std::move(wire),
                                                             std::move(to_upstream), std::move(to_client), deadline_,
                                                             cancel(), checks, holder());
    if (pumped != ProxyFailure::none) return refuse(pumped);
    return {};
  }
  return road_steps::inspect(std::move(client_), std::move(wire), std::move(first), *inner_.request_policy,
                             inspected_ ? inner_.inspection.get() : nullptr, deadline_, cancel(),
                             connection_guard(), holder(), checks_copy.get(), *peer);
}

ProxyFailure NativeOwner::forward(std::uint64_t id, UniqueFd client,
                                  std::shared_ptr<network_policy::CommandPolicyLease> lease,
                                  CommandDeadline deadline) {
  Road road(*this, id, std::move(client), std::move(lease), deadline);
  return failure_of(road.run());
}

}  // namespace kelto::network_proxy
