// A preparation worker's report text, read strictly and checked against the
// request its preparation was launched for.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "../preparation_fixtures.hpp"
#include "runtime/channel/families/managed/model_preparation.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelto::runtime_control::managed;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)read_preparation_report(text);
  auto parsed = kelto::json::parse(text, kelto::json::ParseOptions{.max_depth = 128});
  if (!parsed) return 0;
  for (auto kind : {ServiceKind::llama, ServiceKind::llama_embedding, ServiceKind::llama_system_one}) {
    const auto request = testing::prepared_request(kind);
    auto memory = model_preparation::validate_preparation_report(request, *parsed);
    if (!memory) continue;
    // What passes never claims more than the preparation reserved.
    if (memory->peak_gpu_bytes == 0 || memory->peak_gpu_bytes > request.reserved_gpu_ceiling_bytes) __builtin_trap();
    if (memory->headroom_bytes > request.reserved_gpu_ceiling_bytes) __builtin_trap();
    if (memory->resident_gpu_bytes && *memory->resident_gpu_bytes > memory->peak_gpu_bytes) __builtin_trap();
  }
  return 0;
}
