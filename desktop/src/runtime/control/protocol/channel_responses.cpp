#include "runtime/control/protocol/channel_responses.hpp"

namespace kelto::runtime_control {

namespace {

// RFC 3629 UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    std::size_t extra = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + extra >= text.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      auto cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

}  // namespace

WireResponse script_runtime_admission_response(const ScriptRuntimeAdmission& record) {
  if (!valid_utf8(record.native_executable) || !valid_utf8(record.engine_executable)) {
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
