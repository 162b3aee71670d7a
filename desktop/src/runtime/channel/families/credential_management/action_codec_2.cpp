// One third of the management actions' readers and writers.
#include "runtime/channel/families/credential_management/action_codec.hpp"

namespace kelto::runtime_control::management {

constinit const std::array<ActionCodec, kActionCount - kSecondCut> kActionCodecs2 =
    detail::action_codecs<kSecondCut, kActionCount>();

}  // namespace kelto::runtime_control::management
