#include "runtime/channel/families/private_inference/handler.hpp"

#include "runtime/channel/dispatch/typed_family_handler.hpp"
#include "runtime/channel/families/private_inference/payloads.hpp"
#include "runtime/channel/families/private_inference/responses.hpp"

namespace kelto::runtime_control {

namespace {

class PrivateInferenceHandler final : public TypedFamilyHandler<Family::private_inference> {
 public:
  explicit PrivateInferenceHandler(PrivateInferenceContext context) : c_(std::move(context)) {}

 protected:
  WireResponse serve_call(FamilyCall<Family::private_inference> call, RequestContext) override {
    return std::visit(Overloaded{[&](Call<Operation::private_inference_broker>&) { return handoff(); }}, call);
  }

 private:
  WireResponse handoff() {
    if (c_.stopping->load(std::memory_order_acquire)) return WireResponse::rejected("runtime_control_unavailable");
    auto slot = c_.broker->lock("runtime_control_unavailable");
    if (!slot) return WireResponse::rejected(slot.error().code());
    auto& broker = **slot;
    if (!broker) {
      auto started = c_.factory->start();
      if (!started) return WireResponse::rejected("runtime_control_unavailable");
      broker = std::move(*started);
    }
    return WireResponse::of(PrivateInferenceBrokerResponse{broker->handoff()});
  }

  PrivateInferenceContext c_;
};

}  // namespace

std::shared_ptr<FamilyHandler> private_inference_handler(PrivateInferenceContext context) {
  return std::make_shared<PrivateInferenceHandler>(std::move(context));
}

}  // namespace kelto::runtime_control
