// The payload readers of the vault bootstrap family, instantiated here and in no
// other translation unit.
#include "runtime/channel/families/vault_bootstrap/payloads.hpp"
#include "runtime/channel/protocol/payload_codec.hpp"

namespace kelto::runtime_control {

KELTO_FAMILY_PAYLOAD_CODEC(vault_bootstrap)

}  // namespace kelto::runtime_control
