// The payload readers of the keep awake family, instantiated here and in no
// other translation unit.
#include "runtime/channel/families/keep_awake/payloads.hpp"
#include "runtime/channel/protocol/payload_codec.hpp"

namespace kelto::runtime_control {

KELTO_FAMILY_PAYLOAD_CODEC(keep_awake)

}  // namespace kelto::runtime_control
