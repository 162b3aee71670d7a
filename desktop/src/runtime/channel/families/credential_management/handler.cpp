#include "runtime/channel/families/credential_management/handler.hpp"

#include "runtime/channel/dispatch/typed_family_handler.hpp"
#include "runtime/channel/families/credential_management/payloads.hpp"

namespace kelto::runtime_control {

namespace {

class CredentialManagementHandler final : public TypedFamilyHandler<Family::credential_management> {
 public:
  explicit CredentialManagementHandler(std::shared_ptr<CredentialManagementService> service)
      : service_(std::move(service)) {}

 protected:
  WireResponse serve_call(FamilyCall<Family::credential_management> call, RequestContext context) override {
    return std::visit(Overloaded{[&](Call<Operation::credential_management>& c) {
                        // Without a watcher the request still gets a flag, one
                        // nobody sets.
                        auto cancelled = context.cancelled ? std::move(context.cancelled)
                                                           : std::make_shared<std::atomic<bool>>(false);
                        return service_->credential_management(std::move(c.payload), std::move(cancelled),
                                                               context.socket_duplicate.release());
                      }},
                      call);
  }

 private:
  std::shared_ptr<CredentialManagementService> service_;
};

}  // namespace

std::shared_ptr<FamilyHandler> credential_management_handler(std::shared_ptr<CredentialManagementService> service) {
  return std::make_shared<CredentialManagementHandler>(std::move(service));
}

}  // namespace kelto::runtime_control
