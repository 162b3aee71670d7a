#pragma once

// Request text and answer members for the channel's tests, without a
// session: the envelope keys, "operation" and further members, and the two
// members every answer is checked by.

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

// The "kind" and "reason_code" members of an answer ("" when absent).
[[nodiscard]] std::string kind_of(const json::Value& answer);
[[nodiscard]] std::string reason_of(const json::Value& answer);

}  // namespace kelto::runtime_control::testing
