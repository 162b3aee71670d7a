#include "runtime/channel/families/local_tools/dispatch.hpp"

#include "runtime/channel/dispatch/typed_family_handler.hpp"
#include "runtime/channel/families/local_tools/payloads.hpp"
#include "runtime/channel/families/local_tools/terminal_responses.hpp"
#include "runtime/terminal/system_proxy/system_proxy.hpp"

namespace kelto::runtime_control {

namespace {

WireResponse proxy_answer(const std::string& session_id, const system_proxy::Resolution& resolution) {
  NetworkProxyResponse response;
  response.contract_version = 1;
  response.runtime_session_id = session_id;
  response.resolved = resolution.has_value();
  if (resolution) {
    response.proxy_url = *resolution;
    response.reason_code = std::string(system_proxy::code::kResolved);
  } else {
    response.reason_code = std::string(resolution.error());
  }
  return WireResponse::of(response);
}

class LocalToolsHandler final : public TypedFamilyHandler<Family::local_tools> {
 public:
  explicit LocalToolsHandler(LocalToolsContext context) : c_(std::move(context)) {}

 protected:
  WireResponse serve_call(FamilyCall<Family::local_tools> call, RequestContext) override {
    return std::visit(Overloaded{
                          [&](Call<Operation::network_proxy_resolve>& c) {
                            const std::atomic<bool>& stopping = *c_.stopping;
                            auto resolution = c_.proxy_worker.empty()
                                                  ? system_proxy::resolve(c.payload.url, stopping)
                                                  : system_proxy::resolve_with(c_.proxy_worker, c.payload.url,
                                                                               stopping);
                            return proxy_answer(c_.session_id, resolution);
                          },
                          [](auto&) { return WireResponse::rejected("runtime_control_unavailable"); },
                      },
                      call);
  }

 private:
  LocalToolsContext c_;
};

}  // namespace

std::shared_ptr<FamilyHandler> local_tools_handler(LocalToolsContext context) {
  return std::make_shared<LocalToolsHandler>(std::move(context));
}

}  // namespace kelto::runtime_control
