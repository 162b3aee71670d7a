// One third of the management actions' readers and writers.
#include "runtime/channel/families/credential_management/action_codec.hpp"

namespace kelto::runtime_control::management {

constinit const std::array<ActionCodec, kFirstCut> kActionCodecs0 =
    detail::action_codecs<0, kFirstCut>();

}  // namespace kelto::runtime_control::management
