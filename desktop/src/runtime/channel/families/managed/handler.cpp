#include "runtime/channel/families/managed/handler.hpp"

#include "runtime/channel/families/managed/payloads.hpp"

namespace kelto::runtime_control {

namespace {

class ManagedHandler final : public FamilyHandler {
 public:
  ManagedHandler(BridgeInner& session, std::shared_ptr<ManagedServicesPort> managed)
      : session_(session), managed_(std::move(managed)) {}

  WireResponse serve(WireOperation operation, RequestContext) override {
    return managed_->dispatch(session_, std::move(operation));
  }
  std::optional<WireResponse> serve_live(const WireOperation& operation) override {
    const auto* payload = operation.payload<payload_t<Operation::status_backend>>();
    return managed_->observe_live_backend_status(session_, payload != nullptr ? payload->receipt : std::string());
  }
  bool admitted_during_shutdown_export(const WireRequest&) override { return false; }

 private:
  BridgeInner& session_;
  std::shared_ptr<ManagedServicesPort> managed_;
};

}  // namespace

std::shared_ptr<FamilyHandler> managed_handler(BridgeInner& session, std::shared_ptr<ManagedServicesPort> managed) {
  return std::make_shared<ManagedHandler>(session, std::move(managed));
}

}  // namespace kelto::runtime_control
