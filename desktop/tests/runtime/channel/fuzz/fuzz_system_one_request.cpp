// The system-one readers of a control request: the binding, the job request
// and a qualification case's probability object, over any JSON text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kelto_core/json.hpp"
#include "runtime/channel/families/managed/system_one/binding.hpp"
#include "runtime/channel/families/managed/system_one/jobs.hpp"
#include "runtime/channel/families/managed/system_one/state.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelto;
  using namespace kelto::runtime_control::managed::system_one;
  auto value = json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!value) return 0;

  // A binding that reads writes a form that reads back as the same binding.
  if (auto binding = parse_binding(kContract, *value)) {
    auto again = parse_binding(kContract, serialize(*binding));
    if (!again || !(*again == *binding)) __builtin_trap();
  }

  static const Binding binding = [] {
    Binding b;
    b.receipt = "r";
    b.catalog_model_id = std::string(kCatalogModel);
    b.model_id = std::string(kMlxModel);
    b.runtime_target = "apple_silicon";
    b.runtime_generation = "g";
    b.execution_fingerprint = std::string(64, 'a');
    b.purpose = "find_by_meaning";
    b.owner = Owner{"p", "a", "t", "w"};
    return b;
  }();
  // An accepted request is sent as its own compact text, within the bound.
  if (auto body = validate_request(binding, *value)) {
    if (body->size() > kMaxRequestBytes || *body != json::write(*value)) __builtin_trap();
  }
  (void)state_has_media(*value);
  if (auto list = probability_list(*value)) {
    for (double p : *list) {
      if (!(p >= 0.0 && p <= 1.0)) __builtin_trap();
    }
  }
  // The digest is total: 64 hexadecimal digits for any value.
  if (digest(*value).size() != 64 || request_fingerprint(binding, *value).size() != 64) __builtin_trap();
  return 0;
}
