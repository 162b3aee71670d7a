#include "kelto_computer_use_contract/clipboard.hpp"

#include <algorithm>

#include "kelto_core/secret.hpp"

namespace kelto::computer_use {

Result<ClipboardText> ClipboardText::make(std::string text) {
  if (text.size() > kClipboardTextLimit) {
    secure_wipe(text);
    return fail("computer_request_invalid");
  }
  return ClipboardText(std::move(text));
}

Status ClipboardText::read_json(json::Value& v, ClipboardText& out) {
  if (!v.is_string()) return fail("json_type_invalid");
  if (v.as_string().size() > kClipboardTextLimit) return fail("clipboard_text_exceeds_byte_limit");
  out.text_ = std::move(v.as_string());
  return ok();
}

void ClipboardText::write_json(std::string& out) const { json::append_string(out, text_); }

Status ClipboardReadResult::validate_for_request(bool include_text) const {
  const auto refused = [] { return fail("computer_request_invalid"); };
  if (types.size() > json::enum_names<ClipboardContentType>.size()) return refused();
  for (std::size_t i = 1; i < types.size(); ++i) {
    if (types[i - 1] >= types[i]) return refused();
  }
  const bool has_plain_text =
      std::find(types.begin(), types.end(), ClipboardContentType::plain_text) != types.end();
  if (text) {
    if (text->text().size() > kClipboardTextLimit) return refused();
    if (!include_text || text_status != ClipboardTextStatus::included || !has_plain_text) return refused();
    return ok();
  }
  if (!include_text) {
    return text_status == ClipboardTextStatus::not_requested ? ok() : refused();
  }
  if (text_status == ClipboardTextStatus::unavailable) return ok();
  if (text_status == ClipboardTextStatus::too_large && has_plain_text) return ok();
  return refused();
}

Status DesktopState::validate() const {
  const auto edge_ok = [](std::uint32_t edge) { return edge >= 1 && edge <= kMaxCapturedEdge; };
  const auto& space = coordinate_space;
  if (!edge_ok(space.captured_width) || !edge_ok(space.captured_height) ||
      space.desktop_bounds.width_micropoints == 0 || space.desktop_bounds.height_micropoints == 0) {
    return fail("computer_coordinate_lease_invalid");
  }
  if (state_generation == 0 || screenshot.width != space.captured_width ||
      screenshot.height != space.captured_height) {
    return fail("computer_request_invalid");
  }
  return ok();
}

}  // namespace kelto::computer_use
