#pragma once

// The small reply objects the entry builds itself. Keys are held in sorted
// order, so they are written sorted.

#include <string>
#include <string_view>

#include "kelto_core/json.hpp"
#include "kelto_core/record.hpp"
#include "kelto_core/result.hpp"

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

// A record of the broker as a reply: its own `to_value`, or its JSON codec.
// A record whose text would not read back (a string that is not UTF-8)
// answers "credential_protocol_invalid" rather than reaching the runtime.
template <class R>
[[nodiscard]] Result<json::Value> record_reply(const R& record) {
  json::Value value;
  if constexpr (requires { record.to_value(); }) {
    value = record.to_value();
  } else {
    value = json::to_value(record);
  }
  if (value.kind() == json::Kind::null || !json::parse(json::write(value))) return fail("credential_protocol_invalid");
  return value;
}

// The ticket an operation prepared, or its refusal.
[[nodiscard]] inline Result<json::Value> ticket_reply(Result<std::string> prepared) {
  if (!prepared) return fail(prepared.error());
  return ticket_reply(std::move(*prepared));
}

// The record an operation returned, or its refusal.
template <class R>
[[nodiscard]] Result<json::Value> record_reply(const Result<R>& record) {
  if (!record) return fail(record.error());
  return record_reply(*record);
}

}  // namespace kelto::runtime_control::management
