#pragma once

// The small reply objects the entry builds itself. Keys are held in sorted
// order, so they are written sorted.

#include <string>
#include <string_view>

#include "kelto_core/json.hpp"

namespace kelto::runtime_control::management {

// {"ticket": ...}: an editor, enrollment or change was prepared.
[[nodiscard]] inline json::Value ticket_reply(std::string ticket) {
  json::Value reply = json::Object{};
  reply.push("ticket", std::move(ticket));
  return reply;
}

// {"status": ...}: a single-step acknowledgement.
[[nodiscard]] inline json::Value status_reply(std::string_view word) {
  json::Value reply = json::Object{};
  reply.push("status", std::string(word));
  return reply;
}

}  // namespace kelto::runtime_control::management
