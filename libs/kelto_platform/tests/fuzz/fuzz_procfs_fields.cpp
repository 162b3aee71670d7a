// The procfs texts the repeated source check reads: the kernel's last
// allocated pid, and a process's status, whose name line another process
// chose.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kelto_platform/socket_owner.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto pid = kelto::platform::parse_last_pid(bytes); pid && *pid < 0) __builtin_trap();
  if (auto group = kelto::platform::parse_thread_group(bytes); group && *group <= 0) __builtin_trap();
  return 0;
}
