// The payload readers of the credential management family, instantiated here and in no
// other translation unit.
#include "runtime/channel/families/credential_management/payloads.hpp"
#include "runtime/channel/protocol/payload_codec.hpp"

namespace kelto::runtime_control {

KELTO_FAMILY_PAYLOAD_CODEC(credential_management)

}  // namespace kelto::runtime_control
