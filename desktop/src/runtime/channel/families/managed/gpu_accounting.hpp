#pragma once

// Whether a GPU-backed service or a preparation candidate may start on a
// device, and the ledger of the GPU memory started services hold. Every
// admitted start leaves a reservation under its receipt: "pending" while the
// service loads, "resident" once the runtime marks it ready. Admission
// compares the claim with the device's measured free memory less what the
// reservations still hold.

#include <optional>
#include <string>
#include <string_view>

#include "kelto_core/result.hpp"
#include "kelto_platform/gpu_memory.hpp"
#include "runtime/channel/families/managed/catalog.hpp"
#include "runtime/channel/families/managed/gpu_capacity.hpp"
#include "runtime/channel/protocol/wire_response.hpp"

namespace kelto::runtime_control::managed {
struct ManagedState;
}

namespace kelto::runtime_control::managed::gpu_accounting {

// A measurement is used for an admission only while at most this old.
inline constexpr std::chrono::seconds kFreshness{5};

// "mps", "metal", "MTL0" -> "MTL0"; "vulkan:0", "Vulkan0" -> "Vulkan0";
// "CUDA<n>" and "cuda:<n>" (n 0 to 63, canonical decimal) -> "CUDA<n>";
// anything else "gpu_device_identity_unavailable".
[[nodiscard]] Result<std::string> probe_device_name(std::string_view device);

// No reservation without an admission; otherwise the admission's checks
// ("gpu_admission_invalid"), the device's name and measurement and the
// headroom test ("gpu_headroom_insufficient").
[[nodiscard]] Result<std::optional<ManagedGpuReservation>> prepare_gpu_reservation(
    const ManagedServices& services, ServiceKind kind, std::string_view device,
    const std::optional<ManagedGpuAdmission>& admission, platform::GpuMemoryPlatform& gpu);

// The "profiling_required" reservation of a preparation candidate.
[[nodiscard]] Result<ManagedGpuReservation> prepare_gpu_preparation_reservation(
    const ManagedServices& services, ServiceKind kind, std::string_view device, const ManagedPreparationLaunch& launch,
    platform::GpuMemoryPlatform& gpu);

// The bytes the reservations still hold against a measured device (all
// devices share the memory of a unified-memory device).
[[nodiscard]] std::uint64_t pending_gpu_bytes_for_snapshot(const ManagedServices& services,
                                                           const GpuCapacitySnapshot& snapshot);

// "gpu_capacity": the device's snapshot, its names, the pending bytes and
// the reservations on it.
[[nodiscard]] WireResponse gpu_capacity_response(ManagedState& state, std::string_view device);

// "mark_gpu_ready": the instance's reservation becomes resident.
[[nodiscard]] WireResponse mark_gpu_ready(ManagedState& state, ServiceKind kind, std::string_view receipt);

}  // namespace kelto::runtime_control::managed::gpu_accounting
