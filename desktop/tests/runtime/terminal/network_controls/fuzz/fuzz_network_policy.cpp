// Fuzz target: a managed network policy as the runtime sends it, read, then
// validated and compiled, then asked about the destinations and requests its
// own rules name. Compilation succeeds exactly when validation does, and
// every rule of a valid policy writes a text that reads back to the same rule.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kelto_core/record.hpp"
#include "runtime/terminal/network_controls/network_controls.hpp"
#include "runtime/terminal/network_controls/requests.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelto::network_controls;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto policy = kelto::json::read_text<ManagedNetworkPolicy>(input);
  if (!policy) return 0;
  const bool valid = validate(*policy).has_value();
  auto compiled = requests::RequestPolicy::compile(*policy);
  if (compiled.has_value() != valid) std::abort();
  for (const auto& rule : policy->destinations) {
    (void)decision(*policy, rule.host, rule.port);
    (void)allows_private_literal(*policy, rule.host, rule.port);
  }
  if (!compiled) return 0;
  const requests::HeaderField headers[] = {{"X-Test", "value"}};
  for (const auto& rule : policy->request_rules) {
    auto again = kelto::json::read_text<NetworkRequestRule>(requests::rule_json(rule));
    if (!again || !(*again == rule)) std::abort();
    for (const auto& prefix : rule.path_prefixes) {
      (void)compiled->allows(rule.host, rule.port, rule.methods.front(), prefix, headers);
    }
    (void)compiled->requires_inspection(rule.host, rule.port);
  }
  return 0;
}
