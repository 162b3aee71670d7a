#pragma once

// How one operation record is read from the buffered entries of a request and
// written into the request's object. Instantiated for each operation in the
// operations_*.cpp files, so the 38 records do not all compile in one unit.

#include <string>

#include "kelto_computer_use_contract/operations.hpp"
#include "kelto_core/json.hpp"
#include "kelto_core/record.hpp"
#include "kelto_core/result.hpp"

namespace kelto::computer_use::detail {

// The object form walks the entries (a bound operation takes its own keys
// first and hands the rest to its binding); the array form holds the values
// in declaration order, and a bound operation refuses it as the wrong type.
template <class Op>
Status read_operation(json::Value& body, Op& out) {
  return json::Codec<Op>::read(body, out);
}

// Drops every member whose value is null, at any depth: the written form of a
// request never holds null, whatever a nested record's own writer does.
void drop_nulls(json::Value& value);

// The operation's keys and, for a bound operation, the binding's, as one
// object in declaration order, with the omissions of its written form made
// (the declarations leave out defaults, absent values and empty lists).
template <class Op>
Result<json::Value> write_operation(const Op& op) {
  std::string text;
  json::Codec<Op>::write(text, op);
  auto value = json::parse(text, json::ParseOptions{.max_depth = 100000});
  if (!value || !value->is_object()) return fail("computer_request_invalid");
  drop_nulls(*value);
  return value;
}

#define KELTO_CU_OPERATION_CODEC(Op)                                        \
  template Status read_operation<Op>(json::Value & body, Op & out);        \
  template Result<json::Value> write_operation<Op>(const Op& op)

#define KELTO_CU_OPERATION_CODEC_EXTERN(Op)                                 \
  extern template Status read_operation<Op>(json::Value & body, Op & out); \
  extern template Result<json::Value> write_operation<Op>(const Op& op)

KELTO_CU_OPERATION_CODEC_EXTERN(ListApps);
KELTO_CU_OPERATION_CODEC_EXTERN(FindApps);
KELTO_CU_OPERATION_CODEC_EXTERN(OpenApp);
KELTO_CU_OPERATION_CODEC_EXTERN(GetAppState);
KELTO_CU_OPERATION_CODEC_EXTERN(ListAppWindows);
KELTO_CU_OPERATION_CODEC_EXTERN(RecoverWindow);
KELTO_CU_OPERATION_CODEC_EXTERN(GetDesktopState);
KELTO_CU_OPERATION_CODEC_EXTERN(Zoom);
KELTO_CU_OPERATION_CODEC_EXTERN(VerifyState);
KELTO_CU_OPERATION_CODEC_EXTERN(Wait);
KELTO_CU_OPERATION_CODEC_EXTERN(ClipboardRead);
KELTO_CU_OPERATION_CODEC_EXTERN(ClipboardWrite);
KELTO_CU_OPERATION_CODEC_EXTERN(Click);
KELTO_CU_OPERATION_CODEC_EXTERN(Focus);
KELTO_CU_OPERATION_CODEC_EXTERN(Hover);
KELTO_CU_OPERATION_CODEC_EXTERN(ChooseFile);
KELTO_CU_OPERATION_CODEC_EXTERN(SubmitExistingLogin);
KELTO_CU_OPERATION_CODEC_EXTERN(KeltoFallbackPress);
KELTO_CU_OPERATION_CODEC_EXTERN(PerformSecondaryAction);
KELTO_CU_OPERATION_CODEC_EXTERN(Scroll);
KELTO_CU_OPERATION_CODEC_EXTERN(SelectText);
KELTO_CU_OPERATION_CODEC_EXTERN(SetValue);
KELTO_CU_OPERATION_CODEC_EXTERN(PressKey);
KELTO_CU_OPERATION_CODEC_EXTERN(TypeText);
KELTO_CU_OPERATION_CODEC_EXTERN(Drag);
KELTO_CU_OPERATION_CODEC_EXTERN(InvokeMenu);
KELTO_CU_OPERATION_CODEC_EXTERN(DesktopClick);
KELTO_CU_OPERATION_CODEC_EXTERN(DesktopHover);
KELTO_CU_OPERATION_CODEC_EXTERN(DesktopScroll);
KELTO_CU_OPERATION_CODEC_EXTERN(DesktopDrag);
KELTO_CU_OPERATION_CODEC_EXTERN(ActivateWindow);
KELTO_CU_OPERATION_CODEC_EXTERN(MoveWindow);
KELTO_CU_OPERATION_CODEC_EXTERN(ResizeWindow);
KELTO_CU_OPERATION_CODEC_EXTERN(MinimizeWindow);
KELTO_CU_OPERATION_CODEC_EXTERN(RestoreWindow);
KELTO_CU_OPERATION_CODEC_EXTERN(CloseWindow);
KELTO_CU_OPERATION_CODEC_EXTERN(QuitApp);
KELTO_CU_OPERATION_CODEC_EXTERN(ForceQuitApp);

}  // namespace kelto::computer_use::detail
