// A command line the runtime asks to attest, split by the small grammar.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "runtime/terminal/command_attestation/identity.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelto::command_attestation::identity;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto stages = parse_stages(text);
  if (!stages) return 0;
  if (stages->empty() || stages->size() > kMaxStages) __builtin_trap();
  for (const auto& stage : *stages) {
    if (stage.empty() || stage.size() > kMaxWords || stage.front().empty()) __builtin_trap();
  }
  // The probe for any accepted line is built without failing.
  (void)probe_lines(false, "t", *stages, "c");
  return 0;
}
