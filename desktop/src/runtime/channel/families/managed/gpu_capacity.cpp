#include "runtime/channel/families/managed/gpu_capacity.hpp"

#include <limits>

namespace kelto::runtime_control::managed::gpu_capacity {

namespace {
constexpr std::string_view kUnmeasured = "gpu_memory_measurement_unavailable";
}

std::optional<unsigned> cuda_device_ordinal(std::string_view name) noexcept {
  if (!name.starts_with("CUDA")) return std::nullopt;
  std::string_view digits = name.substr(4);
  if (digits.empty() || digits.size() > 2) return std::nullopt;
  if (digits.size() == 2 && digits[0] == '0') return std::nullopt;
  unsigned value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 63) return std::nullopt;
  return value;
}

Result<Measurement> probe_gpu_capacity(std::string_view device, platform::GpuMemoryPlatform& platform) {
  if (cuda_device_ordinal(device)) return fail(kUnmeasured);
  if (device == "MTL0") {
    Measurement m;
    m.measured_at = std::chrono::steady_clock::now();
    auto metal = platform.default_metal_device();
    if (!metal || !metal->unified_memory || metal->recommended_max_working_set == 0) return fail(kUnmeasured);
    auto host = platform.host_memory();
    if (!host || host->free_pages == 0 || host->page_size <= 0) return fail(kUnmeasured);
    auto page = static_cast<std::uint64_t>(host->page_size);
    if (host->free_pages > std::numeric_limits<std::uint64_t>::max() / page) return fail(kUnmeasured);
    const std::uint64_t free_memory = host->free_pages * page;
    const std::uint64_t working_set = metal->recommended_max_working_set;
    m.snapshot = GpuCapacitySnapshot{"MTL0", working_set, std::min(working_set, free_memory),
                                     std::string(kAppleSource), true};
    m.device_aliases = {"mps"};
    return m;
  }
  if (device == "Vulkan0") return fail(kUnmeasured);
  return fail("gpu_device_identity_unavailable");
}

void pin_cuda_child_environment(Environment& command) {
  command.set("CUDA_DEVICE_ORDER", "PCI_BUS_ID");
  command.remove("GGML_CUDA_P2P");
}

}  // namespace kelto::runtime_control::managed::gpu_capacity
