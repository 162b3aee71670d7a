#pragma once

// The runtime session identifier: "kelto-" + mode word + "-" + 32 lower-case
// hexadecimal digits. Every identifier that comes from outside (environment,
// files) is checked here before anything relies on it.

#include <cstdint>
#include <string>
#include <string_view>

#include "kelto_core/result.hpp"

namespace kelto::session_supervisor {

// Whether the runtime runs from the application bundle or from a source
// checkout (a development runtime).
enum class RuntimeMode : std::uint8_t { packaged, source };

// "packaged" or "source".
[[nodiscard]] std::string_view mode_word(RuntimeMode mode) noexcept;

inline constexpr std::size_t kSessionDigits = 32;

// A session identifier known to follow the grammar of the mode it was parsed
// for. The only way to obtain one is `parse`.
class SessionIdentity {
 public:
  [[nodiscard]] static bool is_valid_for_mode(RuntimeMode mode, std::string_view text) noexcept;

  // Takes the text over; fails with "runtime_session_identity_invalid".
  [[nodiscard]] static Result<SessionIdentity> parse(RuntimeMode mode, std::string text);
  [[nodiscard]] static Result<SessionIdentity> parse(RuntimeMode mode, std::string_view text) {
    return parse(mode, std::string(text));
  }
  [[nodiscard]] static Result<SessionIdentity> parse(RuntimeMode mode, const char* text) {
    return parse(mode, std::string(text));
  }

  [[nodiscard]] const std::string& text() const noexcept { return text_; }
  [[nodiscard]] RuntimeMode mode() const noexcept { return mode_; }

  friend bool operator==(const SessionIdentity&, const SessionIdentity&) = default;

 private:
  SessionIdentity(RuntimeMode mode, std::string text) : mode_(mode), text_(std::move(text)) {}
  RuntimeMode mode_;
  std::string text_;
};

}  // namespace kelto::session_supervisor
