#include "kelto_session_supervisor/session_identity.hpp"

#include <algorithm>

namespace kelto::session_supervisor {

std::string_view mode_word(RuntimeMode mode) noexcept {
  return mode == RuntimeMode::packaged ? "packaged" : "source";
}

bool SessionIdentity::is_valid_for_mode(RuntimeMode mode, std::string_view text) noexcept {
  constexpr std::string_view kPrefix = "kelto-";
  std::string_view word = mode_word(mode);
  if (!text.starts_with(kPrefix)) return false;
  text.remove_prefix(kPrefix.size());
  if (!text.starts_with(word)) return false;
  text.remove_prefix(word.size());
  if (!text.starts_with('-')) return false;
  text.remove_prefix(1);
  if (text.size() != kSessionDigits) return false;
  // Upper-case digits are refused: the identifier is compared as text.
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Result<SessionIdentity> SessionIdentity::parse(RuntimeMode mode, std::string text) {
  if (!is_valid_for_mode(mode, text)) return fail("runtime_session_identity_invalid");
  return SessionIdentity(mode, std::move(text));
}

}  // namespace kelto::session_supervisor
