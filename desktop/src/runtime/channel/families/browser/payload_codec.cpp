// The payload readers of the browser family, instantiated here and in no
// other translation unit.
#include "runtime/channel/families/browser/payloads.hpp"
#include "runtime/channel/protocol/payload_codec.hpp"

namespace kelto::runtime_control {

KELTO_FAMILY_PAYLOAD_CODEC(browser)

}  // namespace kelto::runtime_control
