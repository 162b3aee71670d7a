// The network continuation records the runtime sends back: a held
// connection's source and a command's admission, read and then validated.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kelto_core/record.hpp"
#include "runtime/terminal/network_proxy/continuation.hpp"

namespace {
kelto::Status any_policy(const kelto::runtime_control::ManagedNetworkPolicy&) { return kelto::ok(); }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace proxy = kelto::network_proxy;
  if (size == 0) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    if (auto source = kelto::json::read_text<proxy::CommandNetworkSource>(bytes)) {
      if (proxy::validate_source(*source)) {
        // What was accepted writes back to a record that reads as equal.
        auto again = kelto::json::read_text<proxy::CommandNetworkSource>(kelto::json::write(*source));
        if (!again || !(*again == *source)) __builtin_trap();
      }
    }
  } else if (auto admission = kelto::json::read_text<proxy::CommandNetworkAdmission>(bytes)) {
    (void)proxy::validate_admission(*admission, any_policy);
  }
  return 0;
}
