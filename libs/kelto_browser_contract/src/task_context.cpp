#include "kelto_browser_contract/task_context.hpp"

#include <algorithm>
#include <set>

#include "kelto_core/env.hpp"
#include "kelto_core/text.hpp"

namespace kelto::task_network {

bool valid_transfer(std::string_view text) noexcept { return text::lower_hex(text, 32); }

Status TaskCookieTarget::validate() const {
  if (!valid_transfer(transfer_id) || host_generation == 0) return fail(kCookieTransferInvalid);
  return ok();
}

bool text_identifier(std::string_view text) {
  if (text.empty() || text.size() > 256 || text::has_control_character(text)) return false;
  const auto trimmed = trim_unicode_whitespace(text);
  return trimmed && *trimmed == text;
}

Result<TaskOrigins> TaskContextConfig::validate() const {
  const auto refused = fail(kTaskPolicyInvalid);
  if (proxy_port == 0) return refused;
  if (!text_identifier(profile_id) || !text_identifier(chat_id) || !text_identifier(root_task_id)) return refused;
  // The target's own code would tell the host more than it needs.
  if (cookie_target && !cookie_target->validate()) return refused;
  if (authorized_members.size() > kMaxMembers) return refused;
  std::set<std::string_view> runs;
  for (const auto& member : authorized_members) {
    if (!text_identifier(member.run_id) || !text_identifier(member.chat_id)) return refused;
    if (!runs.insert(member.run_id).second) return refused;
  }
  if (json::write(*this).size() > kMaxCompactBytes) return refused;
  return TaskOrigins::make(approved_origins);
}

Result<std::string> TaskContextConfig::serialize() const { return json::write(*this); }

}  // namespace kelto::task_network
