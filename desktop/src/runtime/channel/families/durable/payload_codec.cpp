// The payload readers of the durable family, instantiated here and in no
// other translation unit.
#include "runtime/channel/families/durable/payloads.hpp"
#include "runtime/channel/protocol/payload_codec.hpp"

namespace kelto::runtime_control {

KELTO_FAMILY_PAYLOAD_CODEC(durable)

}  // namespace kelto::runtime_control
