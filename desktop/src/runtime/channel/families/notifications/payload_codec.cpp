// The payload readers of the notifications family, instantiated here and in no
// other translation unit.
#include "runtime/channel/families/notifications/payloads.hpp"
#include "runtime/channel/protocol/payload_codec.hpp"

namespace kelto::runtime_control {

KELTO_FAMILY_PAYLOAD_CODEC(notifications)

}  // namespace kelto::runtime_control
