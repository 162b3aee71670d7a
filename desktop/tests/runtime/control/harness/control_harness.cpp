#include "control_harness.hpp"

#include <stdexcept>

#include "kelto_test_support/loopback_client.hpp"

namespace kelto::runtime_control::testing {

PrivateControlSubmit SequencedPrivateControl::submit_request(std::uint16_t frame_kind,
                                                             std::uint64_t sequence,
                                                             std::uint32_t timeout_ms,
                                                             std::uint8_t operation_class,
                                                             std::uint64_t now_ms) {
  using Stage = PrivateControlSubmit::Stage;
  if (sequence == 0 || timeout_ms == 0 || timeout_ms > 300000) return {Stage::frame, 6};
  if (operation_class >= 15 || frame_kind != operation_class + 1) return {Stage::envelope, 12};
  if (closed_) return {Stage::submit, 6};
  if (sequence != next_ || next_ == UINT64_MAX) return {Stage::submit, 2};
  next_ = sequence + 1;
  if (queue_.size() >= capacity_) {
    close();
    return {Stage::submit, 4};
  }
  queue_.push_back({sequence, timeout_ms, operation_class, now_ms});
  return {Stage::submit, kPrivateControlQueued};
}

PrivateControlNext SequencedPrivateControl::process_next(std::uint64_t now_ms) {
  if (closed_) return {true, 6};
  if (queue_.empty()) return {true, 9};
  Pending next = queue_.front();
  queue_.pop_front();
  if (cancelled_.erase(next.sequence) > 0) return {true, 7};
  const std::uint64_t waited = now_ms > next.submitted_ms ? now_ms - next.submitted_ms : 0;
  if (waited > next.timeout_ms) return {true, 10};
  return {false, next.operation_class};
}

void SequencedPrivateControl::close() {
  closed_ = true;
  queue_.clear();
  cancelled_.clear();
}

bool SequencedPrivateControl::cancel(std::uint64_t sequence) {
  for (const auto& pending : queue_) {
    if (pending.sequence == sequence) {
      cancelled_.insert(sequence);
      return true;
    }
  }
  return false;
}

ControlSession::ControlSession(SessionOptions options) {
  bridge_ = std::make_shared<BridgeInner>();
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
    auto gate = bridge_->private_control.lock("runtime_control_unavailable");
    **gate = std::make_unique<SequencedPrivateControl>();
  }
  if (options.start_listeners) {
    auto started = transport::ControlListeners::start(bridge_);
    if (!started) throw std::runtime_error("listeners did not start");
    listeners_.emplace(std::move(*started));
  }
}

ControlSession::~ControlSession() { (void)stop(); }

Status ControlSession::stop() {
  if (!listeners_) return ok();
  bridge_->auxiliary_lanes_open.store(false);
  bridge_->stopping.store(true);
  auto joined = listeners_->join();
  listeners_.reset();
  return joined;
}

std::string ControlSession::request(std::string_view token, std::string_view operation,
                                    std::string_view members) const {
  std::string text = "{\"auth_token\":";
  json::append_string(text, token);
  text += ",\"session_id\":";
  json::append_string(text, bridge_->session_id);
  text += ",\"operation\":";
  json::append_string(text, operation);
  if (!members.empty()) {
    text.push_back(',');
    text.append(members);
  }
  text.push_back('}');
  return text;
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
