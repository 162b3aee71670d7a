#pragma once

// Failures are values. A Reason carries one stable snake_case reason code;
// the human sentence for it lives elsewhere (the control channel's diagnosis
// table, a dialog's own text), so a Reason never holds user data.

#include <expected>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

namespace kelto {

class Reason {
 public:
  explicit Reason(std::string code) : code_(std::move(code)) {}
  explicit Reason(std::string_view code) : code_(code) {}
  explicit Reason(const char* code) : code_(code) {}

  [[nodiscard]] const std::string& code() const noexcept { return code_; }

  friend bool operator==(const Reason& a, const Reason& b) = default;
  friend bool operator==(const Reason& a, std::string_view code) { return a.code_ == code; }

 private:
  std::string code_;
};

inline std::ostream& operator<<(std::ostream& os, const Reason& reason) {
  return os << reason.code();
}

template <class T>
using Result = std::expected<T, Reason>;

// Result of an operation that yields nothing but success or a reason.
using Status = Result<void>;

[[nodiscard]] inline std::unexpected<Reason> fail(std::string_view code) {
  return std::unexpected<Reason>(std::in_place, code);
}

[[nodiscard]] inline std::unexpected<Reason> fail(Reason reason) {
  return std::unexpected<Reason>(std::move(reason));
}

[[nodiscard]] inline Status ok() { return {}; }

}  // namespace kelto

// Propagates the failure of an expression yielding a Result; evaluates to the
// success value otherwise. GCC statement expressions keep call sites flat.
#define KELTO_TRY(expr)                                              \
  __extension__({                                                               \
    auto kelto_try_result_ = (expr);                                 \
    if (!kelto_try_result_) {                                        \
      return ::std::unexpected(std::move(kelto_try_result_).error()); \
    }                                                                \
    std::move(kelto_try_result_).value();                            \
  })

#define KELTO_TRY_STATUS(expr)                                       \
  do {                                                               \
    auto kelto_try_status_ = (expr);                                 \
    if (!kelto_try_status_) {                                        \
      return ::std::unexpected(std::move(kelto_try_status_).error()); \
    }                                                                \
  } while (false)
