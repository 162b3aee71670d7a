#pragma once

// The viewer library family's operations and their payload types (see
// protocol/payload_type.hpp).

#include "runtime/channel/protocol/payload_type.hpp"
#include "runtime/channel/families/viewer/viewer_records.hpp"

namespace kelto::runtime_control {

KELTO_CONTROL_PAYLOAD(viewer_library_primary, payload::ViewerLibraryPrimary)
KELTO_CONTROL_PAYLOAD(viewer_library_foreground_admit, payload::ViewerLibraryForegroundAdmit)
KELTO_CONTROL_PAYLOAD(viewer_library_save_as, payload::ViewerLibrarySaveAs)
KELTO_CONTROL_PAYLOAD(viewer_library_native_file, payload::ViewerLibraryNativeFile)

}  // namespace kelto::runtime_control
