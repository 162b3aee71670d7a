// The viewer answers are declarations only: the common record writer
// applies their member order and absence rules.
#include "runtime/channel/families/viewer/viewer_responses.hpp"

#include "runtime/channel/protocol/wire_response.hpp"

namespace kelto::runtime_control {

static_assert(ResponseRecord<ViewerLibraryDraftResponse> && ResponseRecord<ViewerRevocationResponse>);

}  // namespace kelto::runtime_control
