#pragma once

// Secrets and tokens: drawn from the OS entropy source, written as lower-case
// hex, compared in constant time, held in buffers that are wiped when
// released and that have no printable form.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>

#include "kelto_core/result.hpp"

namespace kelto {

// Overwrites memory with zeros in a way the optimiser cannot drop.
void secure_wipe(void* data, std::size_t size) noexcept;
void secure_wipe(std::string& text) noexcept;  // also clears it

// Constant time for equal lengths; texts of different length are unequal.
[[nodiscard]] bool constant_time_equal(std::string_view a, std::string_view b) noexcept;

[[nodiscard]] std::string to_hex(std::span<const std::uint8_t> bytes);
// Lower- or upper-case digits; fails with "hex_invalid".
[[nodiscard]] Result<std::string> from_hex(std::string_view hex);

// A text secret. The bytes are wiped on destruction and on assignment; it
// cannot be streamed or formatted, and tests print it as "<secret>".
class SecretString {
 public:
  SecretString() = default;
  explicit SecretString(std::string_view text) : text_(text) {}
  // Takes the text over and wipes what is left in the source.
  static SecretString take(std::string& source);
  SecretString(const SecretString& other) : text_(other.text_) {}
  SecretString(SecretString&& other) noexcept;
  SecretString& operator=(const SecretString& other);
  SecretString& operator=(SecretString&& other) noexcept;
  ~SecretString() { secure_wipe(text_); }

  [[nodiscard]] std::string_view reveal() const noexcept { return text_; }
  [[nodiscard]] bool empty() const noexcept { return text_.empty(); }
  [[nodiscard]] std::size_t size() const noexcept { return text_.size(); }
  void clear() noexcept { secure_wipe(text_); }

  // Constant-time comparison.
  friend bool operator==(const SecretString& a, const SecretString& b) noexcept {
    return constant_time_equal(a.text_, b.text_);
  }

 private:
  std::string text_;
};

std::ostream& operator<<(std::ostream&, const SecretString&) = delete;
void PrintTo(const SecretString& secret, std::ostream* os);

// The OS entropy call: fills the buffer or returns false. Swappable so tests
// can watch how a token is drawn.
using EntropySource = std::function<bool(std::span<std::uint8_t>)>;
[[nodiscard]] EntropySource system_entropy();

// `bytes` random bytes as lower-case hex (two digits a byte), drawn in pieces
// of at most 256 bytes, the limit of one getentropy call. Fails with
// "runtime_control_entropy_unavailable" and leaves no partial token.
[[nodiscard]] Result<std::string> fresh_token(std::size_t bytes);
[[nodiscard]] Result<std::string> fresh_token(std::size_t bytes, const EntropySource& entropy);

}  // namespace kelto
