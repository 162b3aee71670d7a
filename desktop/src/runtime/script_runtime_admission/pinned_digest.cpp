#include "runtime/script_runtime_admission/script_runtime_owner.hpp"

namespace kelto::script_runtime_admission {

// Set when the desktop is built; nothing at run time can change it.
std::string_view pinned_engine_manifest_sha256() { return KELTO_SCRIPT_ENGINE_MANIFEST_SHA256; }

}  // namespace kelto::script_runtime_admission
