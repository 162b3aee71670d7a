#include "runtime/channel/families/managed/system_one/qualification.hpp"

namespace kelto::runtime_control::managed::system_one {

Result<json::Value> corpus() { return fail("system_one_local_engine_unqualified"); }

json::Value overflow_request(std::string_view) { return json::Value(); }

Result<bool> allowed_probe(const Binding&, const json::Value&) { return fail("system_one_local_engine_unqualified"); }

WireResponse system_one_qualify(const SessionContext&, ManagedState&, const payload::SystemOneQualify&) {
  return WireResponse::rejected("system_one_unavailable");
}

}  // namespace kelto::runtime_control::managed::system_one
