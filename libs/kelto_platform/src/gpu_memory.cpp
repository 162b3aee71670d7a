#include "kelto_platform/gpu_memory.hpp"

#include <unistd.h>

namespace kelto::platform {

namespace {

class LinuxGpuMemoryPlatform final : public GpuMemoryPlatform {
 public:
  std::optional<MetalDeviceFigures> default_metal_device() override { return std::nullopt; }
  std::optional<HostMemoryFigures> host_memory() override {
    long pages = ::sysconf(_SC_AVPHYS_PAGES);
    long size = ::sysconf(_SC_PAGESIZE);
    if (pages < 0 || size <= 0) return std::nullopt;
    return HostMemoryFigures{static_cast<std::uint64_t>(pages), size};
  }
};

}  // namespace

std::shared_ptr<GpuMemoryPlatform> linux_gpu_memory_platform() {
  static const auto platform = std::make_shared<LinuxGpuMemoryPlatform>();
  return platform;
}

void InMemoryGpuMemoryPlatform::set_device(std::optional<MetalDeviceFigures> device) {
  std::lock_guard lock(mutex_);
  device_ = device;
}

void InMemoryGpuMemoryPlatform::set_host(std::optional<HostMemoryFigures> host) {
  std::lock_guard lock(mutex_);
  host_ = host;
}

std::optional<MetalDeviceFigures> InMemoryGpuMemoryPlatform::default_metal_device() {
  std::lock_guard lock(mutex_);
  return device_;
}

std::optional<HostMemoryFigures> InMemoryGpuMemoryPlatform::host_memory() {
  std::lock_guard lock(mutex_);
  return host_;
}

}  // namespace kelto::platform
