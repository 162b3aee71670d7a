#include "runtime/channel/families/speech/handler.hpp"

#include "runtime/channel/dispatch/typed_family_handler.hpp"
#include "runtime/channel/families/speech/payloads.hpp"
#include "runtime/channel/families/speech/responses.hpp"

namespace kelto::runtime_control {

namespace {

class SpeechHandler final : public TypedFamilyHandler<Family::speech> {
 public:
  explicit SpeechHandler(std::shared_ptr<SpeechService> service) : service_(std::move(service)) {}

 protected:
  WireResponse serve_call(FamilyCall<Family::speech> call, RequestContext) override {
    return std::visit(Overloaded{
                          [&](Call<Operation::speech_capture>& c) {
                            return WireResponse::of_result<SpeechCaptureResponse>(service_->request(c.payload));
                          },
                          [&](Call<Operation::speech_observation>& c) {
                            return WireResponse::of_result<SpeechObservationResponse>(
                                service_->screen_context_request(c.payload));
                          },
                      },
                      call);
  }

 private:
  std::shared_ptr<SpeechService> service_;
};

}  // namespace

std::shared_ptr<FamilyHandler> speech_handler(std::shared_ptr<SpeechService> service) {
  return std::make_shared<SpeechHandler>(std::move(service));
}

}  // namespace kelto::runtime_control
