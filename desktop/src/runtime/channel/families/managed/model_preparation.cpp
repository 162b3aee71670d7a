#include "runtime/channel/families/managed/model_preparation.hpp"

namespace kelto::runtime_control::managed::model_preparation {

Status cancel_preparation(ManagedServices&, std::string_view, std::string_view) {
  return fail("managed_preparation_stop_unconfirmed");
}

Status promote_preparation(ManagedServices&, std::string_view, std::string_view, const std::optional<std::string>&,
                           bool) {
  return fail("managed_preparation_not_ready");
}

Status record_preparation_report(ManagedServices&, ManagedModelPreparation&, std::string_view, const json::Value&) {
  return fail("managed_preparation_status_unavailable");
}

Result<PreparationDecision> observe_preparation(const ManagedModelPreparation&, std::optional<std::string_view>) {
  return fail("managed_preparation_status_unavailable");
}

}  // namespace kelto::runtime_control::managed::model_preparation
