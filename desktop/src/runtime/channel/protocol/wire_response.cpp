#include "runtime/channel/protocol/wire_response.hpp"

#include "kelto_core/secret.hpp"
#include "runtime/channel/protocol/diagnostics.hpp"

namespace kelto::runtime_control {

namespace {

struct Rejected {
  std::string_view reason_code;
  std::string_view diagnosis;
  static constexpr std::string_view kind = "rejected";
  static constexpr auto keys = json::keys(json::required("reason_code", &Rejected::reason_code),
                                          json::required("diagnosis", &Rejected::diagnosis));
};

}  // namespace

WireResponse WireResponse::rejected(std::string_view reason_code) {
  return of(Rejected{reason_code, diagnostics::diagnosis_for(reason_code)});
}

WireResponse WireResponse::rejected_with(std::string_view reason_code, std::string_view diagnosis) {
  return of(Rejected{reason_code, diagnosis});
}

WireResponse WireResponse::flattened(std::string_view kind, const json::Value& carried) {
  if (carried.is_null()) {
    std::string text = "{\"kind\":";
    json::append_string(text, kind);
    text.push_back('}');
    return WireResponse(std::string(kind), std::move(text));
  }
  if (!carried.is_object()) return unwritable(kind);
  // Held as a map: sorted keys, the last repeated key winning.
  json::Value sorted = carried;
  sorted.normalize();
  std::string text = "{\"kind\":";
  json::append_string(text, kind);
  for (const auto& member : sorted.as_object()) {
    if (member.key == "kind") continue;
    text.push_back(',');
    json::append_string(text, member.key);
    text.push_back(':');
    json::Codec<json::Value>::write(text, member.value);
  }
  text.push_back('}');
  sorted.wipe();
  return WireResponse(std::string(kind), std::move(text));
}

WireResponse& WireResponse::operator=(const WireResponse& other) {
  if (this != &other) {
    secure_wipe(text_);
    kind_ = other.kind_;
    text_ = other.text_;
  }
  return *this;
}

WireResponse& WireResponse::operator=(WireResponse&& other) noexcept {
  if (this != &other) {
    secure_wipe(text_);
    kind_ = std::move(other.kind_);
    text_ = std::move(other.text_);
  }
  return *this;
}

WireResponse::~WireResponse() { secure_wipe(text_); }

}  // namespace kelto::runtime_control
