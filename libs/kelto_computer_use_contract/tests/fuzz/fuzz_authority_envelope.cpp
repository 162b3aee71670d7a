// Fuzz target: the broker's control-plane request reader. The input is the
// request text as it arrives on the broker socket. Whatever reads must also
// validate without harm and read the same from its parsed value; a refusal
// keeps nothing of the capability in the tree it was read from.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kelto_computer_use_contract/authority.hpp"
#include "kelto_computer_use_contract/status.hpp"

namespace {

bool holds_text(const kelto::json::Value& v) {
  if (v.is_string()) return !v.as_string().empty();
  if (v.is_array()) {
    for (const auto& e : v.as_array()) {
      if (holds_text(e)) return true;
    }
  }
  if (v.is_object()) {
    for (const auto& m : v.as_object()) {
      if (!m.key.empty() || holds_text(m.value)) return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using kelto::computer_use::ComputerAuthorityEnvelope;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto envelope = ComputerAuthorityEnvelope::deserialize(text);
  if (envelope) {
    (void)envelope->validate();
    if (envelope->operation_name().empty()) std::abort();
  }

  auto value = kelto::json::parse(text);
  if (!value) {
    if (envelope) std::abort();  // the text reader parses the same way
    return 0;
  }
  auto again = ComputerAuthorityEnvelope::read(*value);
  if (again.has_value() != envelope.has_value()) std::abort();
  if (again && (again->operation() != envelope->operation() || again->request_id() != envelope->request_id() ||
                !(again->capability() == envelope->capability()))) {
    std::abort();
  }
  // Reading wipes the tree either way: no text is left in it.
  if (holds_text(*value)) std::abort();

  // The same bytes as a provider status from the helper.
  if (auto status = kelto::json::parse(text)) {
    auto read = kelto::computer_use::ComputerProviderStatus::read(*status);
    if (read) {
      auto written = read->write();
      auto reparsed = kelto::json::parse(written);
      if (!reparsed) std::abort();
      auto back = kelto::computer_use::ComputerProviderStatus::read(*reparsed);
      if (!back || !(*back == *read)) std::abort();
    }
  }
  return 0;
}
