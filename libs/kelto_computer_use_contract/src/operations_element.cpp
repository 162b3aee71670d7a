// The actions inside one app: on an element, at a screenshot point, or with
// the keyboard; and the fallback press of the program's own control.
#include "kelto_computer_use_contract/operations.hpp"
#include "operation_codec.hpp"

namespace kelto::computer_use::detail {

KELTO_CU_OPERATION_CODEC(Click);
KELTO_CU_OPERATION_CODEC(Focus);
KELTO_CU_OPERATION_CODEC(Hover);
KELTO_CU_OPERATION_CODEC(ChooseFile);
KELTO_CU_OPERATION_CODEC(SubmitExistingLogin);
KELTO_CU_OPERATION_CODEC(KeltoFallbackPress);
KELTO_CU_OPERATION_CODEC(PerformSecondaryAction);
KELTO_CU_OPERATION_CODEC(Scroll);
KELTO_CU_OPERATION_CODEC(SelectText);
KELTO_CU_OPERATION_CODEC(SetValue);
KELTO_CU_OPERATION_CODEC(PressKey);
KELTO_CU_OPERATION_CODEC(TypeText);
KELTO_CU_OPERATION_CODEC(Drag);
KELTO_CU_OPERATION_CODEC(InvokeMenu);

}  // namespace kelto::computer_use::detail
