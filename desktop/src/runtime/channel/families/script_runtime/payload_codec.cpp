// The payload readers of the script runtime family, instantiated here and in no
// other translation unit.
#include "runtime/channel/families/script_runtime/payloads.hpp"
#include "runtime/channel/protocol/payload_codec.hpp"

namespace kelto::runtime_control {

KELTO_FAMILY_PAYLOAD_CODEC(script_runtime)

}  // namespace kelto::runtime_control
