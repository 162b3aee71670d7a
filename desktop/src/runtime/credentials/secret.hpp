#pragma once

// The value types every credential module shares: a bounded secret text and
// (from types/) the owner that saved credentials belong to.

#include <string>
#include <string_view>

#include "kelto_core/record.hpp"
#include "kelto_core/result.hpp"
#include "kelto_core/secret.hpp"
#include "runtime/credentials/types/owner.hpp"

namespace kelto::credentials {

inline constexpr std::size_t kMaxSecretBytes = 4096;

// 1 to 4,096 bytes without a NUL byte, wiped when released. Readers of
// answers and stored records build their secret texts only through `from`.
class Secret {
 public:
  Secret() = default;

  // Takes the text over. A text that breaks the limits is wiped and refused
  // with "credential_value_invalid".
  [[nodiscard]] static Result<Secret> from(std::string& text);
  [[nodiscard]] static Result<Secret> from(std::string_view text);

  [[nodiscard]] std::string_view reveal() const noexcept { return text_.reveal(); }
  [[nodiscard]] std::size_t size() const noexcept { return text_.size(); }
  [[nodiscard]] bool empty() const noexcept { return text_.empty(); }

  friend bool operator==(const Secret& a, const Secret& b) noexcept { return a.text_ == b.text_; }

  static Status read_json(json::Value& v, Secret& out);
  void write_json(std::string& out) const { json::append_string(out, text_.reveal()); }

 private:
  SecretString text_;
};

void PrintTo(const Secret& secret, std::ostream* os);

}  // namespace kelto::credentials
