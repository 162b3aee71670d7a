#include "runtime/channel/families/script_runtime/responses.hpp"

#include "kelto_core/utf8.hpp"

namespace kelto::runtime_control {

WireResponse script_runtime_admission_response(const ScriptRuntimeAdmission& record) {
  if (!utf8::valid(record.native_executable) || !utf8::valid(record.engine_executable)) {
    return WireResponse::unwritable(ScriptRuntimeAdmission::kind);
  }
  return WireResponse::of(record);
}

}  // namespace kelto::runtime_control
