// The payload readers of the speech family, instantiated here and in no
// other translation unit.
#include "runtime/channel/families/speech/payloads.hpp"
#include "runtime/channel/protocol/payload_codec.hpp"

namespace kelto::runtime_control {

KELTO_FAMILY_PAYLOAD_CODEC(speech)

}  // namespace kelto::runtime_control
