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

}  // namespace kelto::runtime::controller
