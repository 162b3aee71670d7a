#pragma once

// The worker-authority operations carry one field, "request": the signed
// object whose members the authority checks read. It is kept exactly as it
// arrived (member order and all), since it is what the signature covers.

#include <string>

#include "kelto_core/record.hpp"
#include "runtime/channel/protocol/payload_type.hpp"

namespace kelto::runtime_control {

struct SignedWorkerObject {
  json::Value value;
  static Status read_json(json::Value& v, SignedWorkerObject& out) {
    if (!v.is_object()) return fail("json_type_invalid");
    out.value = std::move(v);
    return ok();
  }
  void write_json(std::string& out) const { json::write_to(out, value); }
};

struct WorkerRequest {
  SignedWorkerObject request;
  static constexpr bool ignore_unknown_keys = true;
  static constexpr auto keys = json::keys(json::required("request", &WorkerRequest::request));
};

}  // namespace kelto::runtime_control
