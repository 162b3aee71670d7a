#include "kelto_computer_use_contract/fingerprint.hpp"

#include <algorithm>
#include <initializer_list>

#include "kelto_computer_use_contract/canonical.hpp"
#include "kelto_computer_use_contract/validation.hpp"
#include "kelto_core/sha256.hpp"

namespace kelto::computer_use {

namespace {

Status acting(const ComputerRequest& request) {
  return is_observation(request.tag()) ? fail("computer_action_required") : ok();
}

// The request's written object; the writer gives one for every request, but
// a value of another kind is refused rather than trusted.
Result<json::Value> written_object(const ComputerRequest& request) {
  auto written = write_request(request);
  if (!written || !written->is_object()) return fail("computer_request_invalid");
  return std::move(*written);
}

void remove_members(json::Value& object, std::initializer_list<std::string_view> keys) {
  auto& members = object.as_object();
  std::erase_if(members, [&](const json::Member& m) {
    return std::find(keys.begin(), keys.end(), m.key) != keys.end();
  });
}

}  // namespace

Result<json::Value> canonical_action_value(const ComputerRequest& request) {
  auto canonical = KELTO_TRY(canonicalized(request));
  auto value = KELTO_TRY(written_object(canonical));
  remove_members(value, {"app_authorization_receipt", "confirmation_receipt"});
  return value;
}

Result<std::string> replay_fingerprint(const ComputerRequest& request) {
  KELTO_TRY_STATUS(acting(request));
  auto value = KELTO_TRY(canonical_action_value(request));
  return canonical_digest(value);
}

Result<std::string> action_fingerprint(const ComputerRequest& request, std::string_view identity) {
  KELTO_TRY_STATUS(acting(request));
  if (validate_bounded_printable(identity, 256)) return fail("computer_request_invalid");
  auto value = KELTO_TRY(canonical_action_value(request));
  remove_members(value, {"canonical_app_identity"});
  value.as_object().push_back(json::Member{"canonical_app_identity", json::Value(identity)});
  return canonical_digest(value);
}

Result<std::string> expected_backend_action_id(const ComputerRequest& request) {
  KELTO_TRY_STATUS(acting(request));
  auto arguments = KELTO_TRY(written_object(request));
  remove_members(arguments, {"scope", "checked_file_source", "app_authorization_receipt", "confirmation_receipt",
                             "kelto_fallback_authority"});
  const ComputerScope& scope = request.scope();
  json::Object call;
  call.reserve(5);
  call.push_back({"profile_id", json::Value(scope.profile_id)});
  call.push_back({"chat_id", json::Value(scope.chat_id)});
  call.push_back({"run_id", json::Value(scope.run_id)});
  call.push_back({"tool_call_id", json::Value(scope.tool_call_id)});
  call.push_back({"arguments", std::move(arguments)});
  auto digest = KELTO_TRY(canonical_digest(json::Value(std::move(call))));
  std::string id(kBackendActionIdPrefix);
  id.append(digest);
  return id;
}

}  // namespace kelto::computer_use
