#include "runtime/channel/families/recording_audio/handler.hpp"

#include "runtime/channel/dispatch/typed_family_handler.hpp"
#include "runtime/channel/families/recording_audio/payloads.hpp"
#include "runtime/channel/families/recording_audio/responses.hpp"

namespace kelto::runtime_control {

namespace {

class RecordingAudioHandler final : public TypedFamilyHandler<Family::recording_audio> {
 public:
  explicit RecordingAudioHandler(std::shared_ptr<RecordingAudioService> service) : service_(std::move(service)) {}

 protected:
  WireResponse serve_call(FamilyCall<Family::recording_audio> call, RequestContext) override {
    return std::visit(Overloaded{[&](Call<Operation::recording_audio>& c) {
                        return WireResponse::of_result<RecordingAudioResponse>(service_->request(c.payload));
                      }},
                      call);
  }

 private:
  std::shared_ptr<RecordingAudioService> service_;
};

}  // namespace

std::shared_ptr<FamilyHandler> recording_audio_handler(std::shared_ptr<RecordingAudioService> service) {
  return std::make_shared<RecordingAudioHandler>(std::move(service));
}

}  // namespace kelto::runtime_control
