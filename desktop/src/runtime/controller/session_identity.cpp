#include "runtime/controller/session_identity.hpp"

#include "kelto_core/secret.hpp"

namespace kelto::runtime::controller {

namespace {
std::string_view mode_word(bool packaged) { return packaged ? "packaged" : "source"; }
}  // namespace

bool is_valid_session_id(bool packaged, std::string_view text) {
  std::string prefix = "kelto-";
  prefix += mode_word(packaged);
  prefix += '-';
  if (!text.starts_with(prefix) || text.size() != prefix.size() + 32) return false;
  for (char c : text.substr(prefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

Result<std::string> fresh_session_id(bool packaged) {
  auto digits = fresh_token(16);
  if (!digits) return fail("runtime_session_identity_invalid");
  std::string id = "kelto-";
  id += mode_word(packaged);
  id += '-';
  id += *digits;
  if (!is_valid_session_id(packaged, id)) return fail("runtime_session_identity_invalid");
  return id;
}

}  // namespace kelto::runtime::controller
