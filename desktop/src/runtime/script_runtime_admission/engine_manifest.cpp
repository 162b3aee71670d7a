#include "runtime/script_runtime_admission/engine_manifest.hpp"

#include "kelto_core/json.hpp"
#include "kelto_core/text.hpp"
#include "runtime/script_runtime_admission/image_identity.hpp"

namespace kelto::script_runtime_admission {

bool lower_hex_digest(std::string_view digest) { return text::lower_hex(digest, 64); }

Result<EngineManifest> EngineManifest::parse(std::string_view bytes) {
  if (bytes.size() > kManifestLimit) return fail(kManifestInvalid);
  auto value = json::parse(bytes);
  if (!value || !value->is_object()) return fail(kManifestInvalid);
  auto manifest = json::read<EngineManifest>(*value);
  if (!manifest) return fail(kManifestInvalid);
  if (manifest->schema_version != 1 || manifest->protocol_version != 1 || manifest->target != kEngineTarget ||
      !lower_hex_digest(manifest->binary_sha256) || !lower_hex_digest(manifest->source_sha256)) {
    return fail(kManifestInvalid);
  }
  return std::move(*manifest);
}

}  // namespace kelto::script_runtime_admission
