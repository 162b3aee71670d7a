#include "launch/startup_recovery.hpp"

#include "kelto_core/json.hpp"

namespace kelto::startup_recovery {

Status require_failed_attempt(std::optional<std::string_view> current_session_id,
                              std::string_view expected_session_id,
                              std::optional<std::string_view> record) {
  if (!current_session_id || expected_session_id.empty() || *current_session_id != expected_session_id) {
    return fail("packaged_startup_retry_owner_changed");
  }
  if (!record) return fail("packaged_startup_retry_unavailable");
  auto parsed = json::parse(*record);
  if (!parsed || !parsed->is_object()) return fail("packaged_startup_retry_unavailable");
  const auto* id = parsed->find("session_id");
  const auto* stage = parsed->find("stage");
  if (id == nullptr || !id->is_string() || id->as_string() != expected_session_id ||
      stage == nullptr || !stage->is_string() || stage->as_string() != "failed") {
    return fail("packaged_startup_retry_unavailable");
  }
  return ok();
}

}  // namespace kelto::startup_recovery
