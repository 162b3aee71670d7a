#pragma once

// Valid pieces of a request, by placeholder, so that a table of requests
// shows only what each case changes.

#include <string>
#include <utility>

#include "kelto_computer_use_contract/request.hpp"
#include "kelto_core/json.hpp"

namespace kelto::computer_use::testing::cu {

// Replaces each placeholder by its text until none is left, so a part may
// hold placeholders of its own.
template <class Parts>
std::string substitute(std::string text, const Parts& parts) {
  for (bool again = true; again;) {
    again = false;
    for (const auto& [name, value] : parts) {
      for (auto at = text.find(name); at != std::string::npos; at = text.find(name)) {
        text.replace(at, name.size(), value);
        again = true;
      }
    }
  }
  return text;
}

inline std::string expand(std::string text) {
  // Longer names first where one begins with another.
  static const std::pair<std::string, std::string> parts[] = {
      {"$AUTH",
       R"(["kelto_ui_fallback_authority_v1","functions.kelto_control","unavailable",9,"call","p","c","r","a","kelto.safe.press.open-chats","Chats",1000,2000])"},
      {"$DB", R"("scope":$A,"app":"__kelto_primary_desktop__","state_generation":7,"safety_intent":$I)"},
      {"$B", R"("scope":$A,"app":"com.example.editor","state_generation":7,"safety_intent":$I)"},
      {"$A", R"({"profile_id":"p","chat_id":"c","run_id":"r","tool_call_id":"t","action_id":"a"})"},
      {"$S", R"({"profile_id":"p","chat_id":"c","run_id":"r","tool_call_id":"t"})"},
      {"$I", R"({"risk_category":"routine","purpose":"look"})"},
      {"$CR", R"({"approval_request_id":"q","expires_at_unix_ms":5,"response":{}})"},
      {"$F",
       R"({"source_ref":"s","viewer_session_id":"v","sharing_grant_id":"g","expected_revision":"1","source_profile_id":"p","source_chat_id":"c","source_tab_id":"tab"})"},
      {"$W", R"({"state_generation":7,"window_index":0})"},
  };
  return substitute(std::move(text), parts);
}

inline Result<ComputerRequest> request_from(const std::string& text) {
  auto parsed = json::parse(expand(text));
  if (!parsed) return std::unexpected(parsed.error());
  return read_request(*parsed);
}

}  // namespace kelto::computer_use::testing::cu
