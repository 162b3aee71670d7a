#include "runtime/channel/protocol/channel_responses.hpp"

#include "kelto_core/utf8.hpp"

namespace kelto::runtime_control {

WireResponse script_runtime_admission_response(const ScriptRuntimeAdmission& record) {
  if (!utf8::valid(record.native_executable) || !utf8::valid(record.engine_executable)) {
    return WireResponse::unwritable(ScriptRuntimeAdmission::kind);
  }
  return WireResponse::of(record);
}

WireResponse worker_http_authority_response(const json::Value& signed_record) {
  return WireResponse::flattened("worker_http_authority", signed_record);
}

WireResponse worker_preparation_response(const json::Value& signed_record) {
  return WireResponse::flattened("worker_preparation", signed_record);
}

WireResponse worker_preparation_measurement_response(const json::Value& signed_record) {
  return WireResponse::flattened("worker_preparation_measurement", signed_record);
}

}  // namespace kelto::runtime_control
