#pragma once

// The figures a GPU memory measurement of the Apple GPU reads: the system's
// default Metal device (its unified-memory flag and recommended maximum
// working set) and the host's free memory (free pages and the page size).
//
// This machine has no Metal device. The Linux implementation says so (no
// default device), which makes every measurement of the Apple GPU answer as
// unavailable; it reads the host's free pages for real. The in-memory
// implementation is a stand-in whose figures a test sets.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace kelto::platform {

struct MetalDeviceFigures {
  bool unified_memory = false;
  std::uint64_t recommended_max_working_set = 0;
};

struct HostMemoryFigures {
  std::uint64_t free_pages = 0;
  std::int64_t page_size = 0;
};

class GpuMemoryPlatform {
 public:
  virtual ~GpuMemoryPlatform() = default;
  // The system default Metal device, or nothing when there is none.
  [[nodiscard]] virtual std::optional<MetalDeviceFigures> default_metal_device() = 0;
  // The host's free pages and page size, or nothing when unreadable.
  [[nodiscard]] virtual std::optional<HostMemoryFigures> host_memory() = 0;
};

// No Metal device; the free pages from sysconf.
[[nodiscard]] std::shared_ptr<GpuMemoryPlatform> linux_gpu_memory_platform();

// Stand-in with figures set by the caller; thread-safe.
class InMemoryGpuMemoryPlatform final : public GpuMemoryPlatform {
 public:
  void set_device(std::optional<MetalDeviceFigures> device);
  void set_host(std::optional<HostMemoryFigures> host);
  [[nodiscard]] std::optional<MetalDeviceFigures> default_metal_device() override;
  [[nodiscard]] std::optional<HostMemoryFigures> host_memory() override;

 private:
  std::mutex mutex_;
  std::optional<MetalDeviceFigures> device_;
  std::optional<HostMemoryFigures> host_;
};

}  // namespace kelto::platform
