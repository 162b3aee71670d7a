#include "runtime/channel/families/script_runtime/script_runtime.hpp"

#include "runtime/channel/dispatch/typed_family_handler.hpp"
#include "runtime/channel/families/script_runtime/payloads.hpp"

#include <vector>

#include "kelto_core/text.hpp"
#include "runtime/channel/bridge_inner.hpp"

namespace kelto::runtime_control::script_runtime {

namespace {

constexpr std::string_view kPrefix = "KELTO_RUNTIME_SCRIPT_";

bool script_lane_name(std::string_view name) { return text::starts_with_ignoring_ascii_case(name, kPrefix); }

}  // namespace

WireResponse admission_response(BridgeInner& bridge) {
  if (bridge.stopping.load(std::memory_order_acquire)) {
    return WireResponse::rejected("script_runtime_unavailable");
  }
  std::optional<WireResponse> answer;
  // The backend's liveness and the slot are read together: the managed state
  // is held across the whole read, the slot's lock inside it.
  auto live = bridge.services.managed->with_live_backend([&](std::uint32_t backend_pid) {
    auto slot = bridge.script_runtime.lock("script_runtime_unavailable");
    if (!slot) {
      answer = WireResponse::rejected(slot.error().code());
      return;
    }
    const ScriptRuntimeSlot& current = **slot;
    if (!current.owner) {
      answer = WireResponse::rejected(current.reason_code.empty() ? "script_runtime_unavailable"
                                                                  : current.reason_code);
      return;
    }
    auto read = current.owner->read(backend_pid);
    if (bridge.stopping.load(std::memory_order_acquire)) {
      answer = WireResponse::rejected("script_runtime_unavailable");
      return;
    }
    if (!read) {
      answer = WireResponse::rejected(read.error().code());
      return;
    }
    answer = script_runtime_admission_response(*read);
  });
  if (!live) return WireResponse::rejected("script_runtime_backend_unavailable");
  if (!answer) return WireResponse::rejected("script_runtime_backend_unavailable");
  return std::move(*answer);
}

void attach_backend_handoff(const BridgeInner& bridge, std::string_view service_kind,
                            const Environment& desktop_environment, Environment& command_environment) {
  std::vector<std::string> names;
  for (const auto& [name, value] : desktop_environment.entries()) names.push_back(name);
  for (const auto& [name, value] : command_environment.entries()) names.push_back(name);
  for (const auto& name : names) {
    if (script_lane_name(name)) command_environment.remove(name);
  }
  if (service_kind != "backend") return;
  command_environment.set("KELTO_RUNTIME_SCRIPT_ENDPOINT", bridge.control_endpoint);
  command_environment.set("KELTO_RUNTIME_SCRIPT_TOKEN", bridge.tokens.script.reveal());
  command_environment.set("KELTO_RUNTIME_SCRIPT_SESSION_ID", bridge.session_id);
}

namespace {

class ScriptRuntimeHandler final : public TypedFamilyHandler<Family::script_runtime> {
 public:
  explicit ScriptRuntimeHandler(BridgeInner& session) : session_(session) {}

 protected:
  WireResponse serve_call(FamilyCall<Family::script_runtime> call, RequestContext) override {
    return std::visit(
        Overloaded{[&](Call<Operation::script_runtime_admission>&) { return admission_response(session_); }}, call);
  }

 private:
  BridgeInner& session_;
};

}  // namespace

std::shared_ptr<FamilyHandler> handler(BridgeInner& session) { return std::make_shared<ScriptRuntimeHandler>(session); }

}  // namespace kelto::runtime_control::script_runtime
