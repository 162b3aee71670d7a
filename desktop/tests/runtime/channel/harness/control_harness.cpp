#include "control_harness.hpp"

#include <algorithm>
#include <stdexcept>

#include "kelto_test_support/loopback_client.hpp"
#include "runtime/channel/bridge_inner.hpp"
#include "runtime/channel/dispatch/session_private_control.hpp"
#include "runtime/channel/transport/listener.hpp"
#include "runtime_composition.hpp"

namespace kelto::runtime_control::testing {

ControlSession::ControlSession(SessionOptions options) {
  bridge_ = std::make_shared<BridgeInner>(kelto::testing::unavailable_bridge_services(),
                                          kelto::testing::unavailable_family_services());
  bridge_->session_id = options.session_id;
  auto tokens = SessionTokens::fresh();
  if (!tokens) throw std::runtime_error("no entropy for the session tokens");
  bridge_->tokens = std::move(*tokens);
  auto key = fresh_token(32);
  if (!key) throw std::runtime_error("no entropy for the worker key");
  bridge_->worker_http_authority_key = SecretString::take(*key);
  platform_ = std::make_shared<power::InMemoryPowerPlatform>();
  owner_ = std::make_unique<power::KeepAwakeOwner>(platform_);
  bridge_->keep_awake = owner_.get();
  {
    auto opened = open_session_private_control(bridge_->session_id);
    if (!opened) throw std::runtime_error("no private control bridge for the session");
    auto gate = bridge_->private_control.lock("runtime_control_unavailable");
    **gate = std::move(*opened);
  }
  if (options.managed) bridge_->services.managed = std::move(options.managed);
  if (options.configure) options.configure(*bridge_);
  // As in a real session, the listeners are bound (and the control endpoint
  // known) before the handlers are registered, and serve only after.
  std::array<transport::Socket, 3> sockets;
  if (options.start_listeners) sockets = bind_listeners();
  auto handlers = composition_root::family_handlers(*bridge_);
  if (options.handlers) options.handlers(handlers);
  bridge_->register_handlers(std::move(handlers));
  if (options.start_listeners) start_listeners(std::move(sockets));
}

std::array<transport::Socket, 3> ControlSession::bind_listeners() {
  std::array<transport::Socket, 3> sockets;
  for (std::size_t i = 0; i < 3; ++i) {
    auto bound = transport::bind_loopback_listener();
    if (!bound) throw std::runtime_error("listeners did not bind");
    sockets[i] = std::move(bound->socket);
    ports_[i] = bound->port;
    failed_[i] = std::make_shared<std::atomic<bool>>(false);
  }
  bridge_->control_endpoint = "http://127.0.0.1:" + std::to_string(ports_[0]);
  return sockets;
}

void ControlSession::start_listeners(std::array<transport::Socket, 3> sockets) {
  try {
    for (std::size_t i = 0; i < 3; ++i) {
      threads_[i] = std::thread([socket = std::move(sockets[i]), bridge = bridge_, lane = static_cast<Lane>(i),
                                 failed = failed_[i]]() mutable {
        if (!transport::run_listener(std::move(socket), bridge, lane)) failed->store(true);
      });
    }
  } catch (...) {
    (void)stop();
    throw;
  }
}

ControlSession::~ControlSession() { (void)stop(); }

Status ControlSession::stop() {
  if (std::none_of(threads_.begin(), threads_.end(), [](const std::thread& t) { return t.joinable(); })) {
    return ok();
  }
  bridge_->auxiliary_lanes_open.store(false);
  bridge_->stopping.store(true);
  bool failed = false;
  for (std::size_t i = 0; i < 3; ++i) {
    if (!threads_[i].joinable()) continue;
    threads_[i].join();
    failed = failed || failed_[i]->load();
  }
  if (failed) return fail("runtime_control_thread_failed");
  return ok();
}

std::string ControlSession::request(std::string_view token, std::string_view operation,
                                    std::string_view members) const {
  return request_text(token, bridge_->session_id, operation, members);
}

SessionGate& ControlSession::gate() { return *bridge_; }

const std::string& ControlSession::control_endpoint() const { return bridge_->control_endpoint; }

const SecretString& ControlSession::worker_http_authority_key() const { return bridge_->worker_http_authority_key; }

WireResponse serve_family(BridgeInner& bridge, WireOperation operation) {
  FamilyHandler& handler = bridge.handlers().of(family_of(operation.op()));
  return handler.serve(std::move(operation), {});
}

std::string ControlSession::call_text(Lane lane, std::string_view request_text) const {
  return kelto::testing::round_trip(port(lane), request_text);
}

json::Value ControlSession::call(Lane lane, std::string_view request_text) const {
  auto parsed = json::parse(call_text(lane, request_text));
  return parsed ? std::move(*parsed) : json::Value{};
}

std::string kind_of(const json::Value& answer) {
  const json::Value* v = answer.find("kind");
  return v && v->is_string() ? v->as_string() : std::string();
}

std::string reason_of(const json::Value& answer) {
  const json::Value* v = answer.find("reason_code");
  return v && v->is_string() ? v->as_string() : std::string();
}

}  // namespace kelto::runtime_control::testing
