#pragma once

// Request text for the channel's tests, without a session: the envelope
// keys, "operation" and further members.

#include <string>
#include <string_view>

#include "kelto_core/json.hpp"

namespace kelto::runtime_control::testing {

// One request object: the envelope keys, "operation" and `members` (the
// text of further members, without braces, or empty).
[[nodiscard]] inline std::string request_text(std::string_view token, std::string_view session_id,
                                              std::string_view operation, std::string_view members = {}) {
  std::string text = "{\"auth_token\":";
  json::append_string(text, token);
  text += ",\"session_id\":";
  json::append_string(text, session_id);
  text += ",\"operation\":";
  json::append_string(text, operation);
  if (!members.empty()) {
    text.push_back(',');
    text.append(members);
  }
  text.push_back('}');
  return text;
}

}  // namespace kelto::runtime_control::testing
