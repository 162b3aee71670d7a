// The twelve operations that observe, open, wait on or use the clipboard,
// and the value records only they hold (clipboard text is the clipboard
// records' own).
#include "kelto_computer_use_contract/operations.hpp"
#include "operation_codec.hpp"

namespace kelto::computer_use {

Result<std::optional<SemanticObservationScope>> read_semantic_scope_answer(
    const json::Value& answer) {
  if (!answer.is_object()) return fail("json_type_invalid");
  const json::Value* scope = answer.find("semantic_scope");
  if (scope == nullptr || scope->is_null()) return std::optional<SemanticObservationScope>{};
  json::Value copy = *scope;
  SemanticObservationScope out;
  auto status = json::Codec<SemanticObservationScope>::read(copy, out);
  copy.wipe();
  if (!status) return std::unexpected(std::move(status).error());
  return std::optional<SemanticObservationScope>{std::move(out)};
}

json::Value semantic_scope_value(const SemanticObservationScope& scope) {
  json::Value value = json::to_value(scope);
  value.normalize();
  return value;
}

namespace detail {

KELTO_CU_OPERATION_CODEC(ListApps);
KELTO_CU_OPERATION_CODEC(FindApps);
KELTO_CU_OPERATION_CODEC(OpenApp);
KELTO_CU_OPERATION_CODEC(GetAppState);
KELTO_CU_OPERATION_CODEC(ListAppWindows);
KELTO_CU_OPERATION_CODEC(RecoverWindow);
KELTO_CU_OPERATION_CODEC(GetDesktopState);
KELTO_CU_OPERATION_CODEC(Zoom);
KELTO_CU_OPERATION_CODEC(VerifyState);
KELTO_CU_OPERATION_CODEC(Wait);
KELTO_CU_OPERATION_CODEC(ClipboardRead);
KELTO_CU_OPERATION_CODEC(ClipboardWrite);

}  // namespace detail
}  // namespace kelto::computer_use
