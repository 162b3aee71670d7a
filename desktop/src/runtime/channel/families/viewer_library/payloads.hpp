#pragma once

// Binds every operation of the viewer library family to its payload type. The
// family's codec and handler include this; code that names payload_t of
// one of these operations must include it too (an unbound operation's
// payload type is incomplete, never silently another type).

#include "runtime/channel/protocol/payload_type.hpp"
#include "runtime/channel/families/viewer/viewer_records.hpp"

namespace kelto::runtime_control {

KELTO_CONTROL_PAYLOAD(viewer_library_primary, payload::ViewerLibraryPrimary)
KELTO_CONTROL_PAYLOAD(viewer_library_foreground_admit, payload::ViewerLibraryForegroundAdmit)
KELTO_CONTROL_PAYLOAD(viewer_library_save_as, payload::ViewerLibrarySaveAs)
KELTO_CONTROL_PAYLOAD(viewer_library_native_file, payload::ViewerLibraryNativeFile)

}  // namespace kelto::runtime_control
