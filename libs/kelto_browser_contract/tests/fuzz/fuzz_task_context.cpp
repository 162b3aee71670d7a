// The task context a browser host reads from its environment: whatever
// reads and validates must write back to text that reads as the same record
// and validates to the same origins.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kelto_browser_contract/task_context.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace task = kelto::task_network;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto context = kelto::json::read_text<task::TaskContextConfig>(text);
  if (!context) return 0;
  auto origins = context->validate();
  if (!origins) return 0;
  auto written = context->serialize();
  if (!written || written->size() > task::TaskContextConfig::kMaxCompactBytes) __builtin_trap();
  auto again = kelto::json::read_text<task::TaskContextConfig>(*written);
  if (!again || !(*again == *context)) __builtin_trap();
  auto origins_again = again->validate();
  if (!origins_again || !(*origins_again == *origins)) __builtin_trap();
  return 0;
}
