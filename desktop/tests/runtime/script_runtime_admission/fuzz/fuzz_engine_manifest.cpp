// The script cell engine's manifest.json: bytes from the engine folder,
// read before the engine binary is trusted.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "runtime/script_runtime_admission/engine_manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto manifest = kelto::script_runtime_admission::EngineManifest::parse(bytes);
  if (manifest) {
    // Whatever reads is this desktop's protocol and target, with digests of
    // the one form.
    if (manifest->schema_version != 1 || manifest->protocol_version != 1 ||
        manifest->target != kelto::script_runtime_admission::kEngineTarget ||
        !kelto::script_runtime_admission::lower_hex_digest(manifest->binary_sha256) ||
        !kelto::script_runtime_admission::lower_hex_digest(manifest->source_sha256)) {
      __builtin_trap();
    }
  }
  return 0;
}
