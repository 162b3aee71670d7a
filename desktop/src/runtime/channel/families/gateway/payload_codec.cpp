// The payload readers of the gateway family, instantiated here and in no
// other translation unit.
#include "runtime/channel/families/gateway/payloads.hpp"
#include "runtime/channel/protocol/payload_codec.hpp"

namespace kelto::runtime_control {

KELTO_FAMILY_PAYLOAD_CODEC(gateway)

}  // namespace kelto::runtime_control
