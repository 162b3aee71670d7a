#include "runtime/channel/families/worker_authority/responses.hpp"

namespace kelto::runtime_control {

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
