#include "runtime/channel/families/managed/handler.hpp"

#include "runtime/channel/families/managed/payloads.hpp"

namespace kelto::runtime_control {

namespace {

class ManagedHandler final : public FamilyHandler {
 public:
  explicit ManagedHandler(ManagedContext context) : context_(std::move(context)) {}

  WireResponse serve(WireOperation operation, RequestContext) override {
    return context_.managed->dispatch(context_.session, std::move(operation));
  }
  std::optional<WireResponse> serve_live(const WireOperation& operation) override {
    const auto* payload = operation.payload<payload_t<Operation::status_backend>>();
    return context_.managed->observe_live_backend_status(context_.session,
                                                         payload != nullptr ? payload->receipt : std::string());
  }
  bool admitted_during_shutdown_export(const WireRequest&) override { return false; }

 private:
  ManagedContext context_;
};

}  // namespace

std::shared_ptr<FamilyHandler> managed_handler(ManagedContext context) {
  return std::make_shared<ManagedHandler>(std::move(context));
}

}  // namespace kelto::runtime_control
