#pragma once

// How much GPU memory a named device offers. Only the Apple GPU ("MTL0") can
// be measured, from its recommended working set and the host's free pages;
// CUDA and Vulkan devices are recognised and answered as not measurable.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelto_core/env.hpp"
#include "kelto_core/result.hpp"
#include "kelto_platform/gpu_memory.hpp"
#include "runtime/channel/families/managed/responses.hpp"

namespace kelto::runtime_control::managed::gpu_capacity {

inline constexpr std::string_view kAppleSource = "metal_working_set_mach_free_lower_bound";

struct Measurement {
  GpuCapacitySnapshot snapshot;  // the five serialised fields
  std::vector<std::string> device_aliases;
  std::chrono::steady_clock::time_point measured_at{};
};

// "CUDA" followed by 0 to 63 in canonical decimal; nothing otherwise.
[[nodiscard]] std::optional<unsigned> cuda_device_ordinal(std::string_view name) noexcept;

// Fails with "gpu_memory_measurement_unavailable" for a known device that
// cannot be measured, and "gpu_device_identity_unavailable" for any other
// name.
[[nodiscard]] Result<Measurement> probe_gpu_capacity(std::string_view device, platform::GpuMemoryPlatform& platform);

// CUDA ordinals in the child follow the PCI bus order, and peer-to-peer
// copies are not switched on by an inherited variable.
void pin_cuda_child_environment(Environment& command);

}  // namespace kelto::runtime_control::managed::gpu_capacity
