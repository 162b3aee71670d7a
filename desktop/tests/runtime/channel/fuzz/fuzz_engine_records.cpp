// The documents of an engine installation ("active.json", "inventory.json")
// and the worker source manifest, all left on disk by other programs; the
// first byte picks the reader.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "runtime/channel/families/managed/app_python_source.hpp"
#include "runtime/channel/families/managed/engine_probe.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace probe = kelto::runtime_control::managed::engine_probe;
  namespace source = kelto::runtime_control::managed::app_python_source;
  if (size == 0) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      if (auto fingerprint = probe::active_fingerprint(bytes)) {
        (void)probe::read_active(bytes, "mlx-vlm", *fingerprint);
      }
      break;
    case 1:
      if (auto inventory = probe::read_inventory(bytes, "mlx-vlm")) {
        for (const auto& file : inventory->files) (void)probe::relative_path(file.path);
      }
      break;
    case 2: (void)source::read_manifest(bytes); break;
    default:
      if (auto value = kelto::json::parse(bytes)) (void)probe::canonical_ascii(*value);
      break;
  }
  return 0;
}
