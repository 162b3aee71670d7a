#include "runtime/controller/session_identity.hpp"

#include "kelto_session_supervisor/session_supervisor.hpp"

namespace kelto::runtime::controller {

namespace {
session_supervisor::RuntimeMode mode_of(bool packaged) {
  return packaged ? session_supervisor::RuntimeMode::packaged : session_supervisor::RuntimeMode::source;
}
}  // namespace

bool is_valid_session_id(bool packaged, std::string_view text) {
  return session_supervisor::SessionIdentity::is_valid_for_mode(mode_of(packaged), text);
}

Result<std::string> fresh_session_id(bool packaged) {
  // Only the identifier is kept: the session's roots are never used here.
  auto supervisor = KELTO_TRY(
      session_supervisor::SessionSupervisor::create(mode_of(packaged), session_supervisor::RuntimeRoots{}));
  return supervisor.session_id();
}

}  // namespace kelto::runtime::controller
