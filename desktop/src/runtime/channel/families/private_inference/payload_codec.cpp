// The payload readers of the private inference family, instantiated here and in no
// other translation unit.
#include "runtime/channel/families/private_inference/payloads.hpp"
#include "runtime/channel/protocol/payload_codec.hpp"

namespace kelto::runtime_control {

KELTO_FAMILY_PAYLOAD_CODEC(private_inference)

}  // namespace kelto::runtime_control
