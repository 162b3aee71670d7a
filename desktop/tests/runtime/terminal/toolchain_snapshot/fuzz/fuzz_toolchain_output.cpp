// What a person's login shell printed during a toolchain capture: their
// start-up files may print anything, including imitations of the markers.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "runtime/terminal/toolchain_snapshot/toolchain_snapshot.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace ts = kelto::toolchain_snapshot;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string_view nonce = "0123456789abcdef0123456789abcdef";
  auto between = ts::between_markers(bytes, nonce);
  auto parsed = ts::parse_environment(between ? *between : bytes);
  if (parsed) {
    // No folder on disk is needed: folders that do not exist are skipped.
    (void)ts::snapshot_from(std::move(*parsed), {"EXTRA"}, {"/nonexistent-private-root"});
  }
  (void)ts::credential_value(bytes);
  (void)ts::secret_name(bytes);
  (void)ts::wire_folder(bytes);
  return 0;
}
