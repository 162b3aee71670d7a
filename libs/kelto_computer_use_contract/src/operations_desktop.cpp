// The actions at desktop coordinates and on an app's window or the app.
#include "kelto_computer_use_contract/operations.hpp"
#include "operation_codec.hpp"

namespace kelto::computer_use::detail {

KELTO_CU_OPERATION_CODEC(DesktopClick);
KELTO_CU_OPERATION_CODEC(DesktopHover);
KELTO_CU_OPERATION_CODEC(DesktopScroll);
KELTO_CU_OPERATION_CODEC(DesktopDrag);
KELTO_CU_OPERATION_CODEC(ActivateWindow);
KELTO_CU_OPERATION_CODEC(MoveWindow);
KELTO_CU_OPERATION_CODEC(ResizeWindow);
KELTO_CU_OPERATION_CODEC(MinimizeWindow);
KELTO_CU_OPERATION_CODEC(RestoreWindow);
KELTO_CU_OPERATION_CODEC(CloseWindow);
KELTO_CU_OPERATION_CODEC(QuitApp);
KELTO_CU_OPERATION_CODEC(ForceQuitApp);

}  // namespace kelto::computer_use::detail
