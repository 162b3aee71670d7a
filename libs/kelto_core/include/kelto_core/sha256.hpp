#pragma once

// SHA-256 over bytes fed in pieces, rendered as 64 lower-case hexadecimal
// digits: the digest the desktop checks shipped files and binds files with.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kelto {

class Sha256 {
 public:
  Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  ~Sha256();

  // False when the digest could not be set up.
  [[nodiscard]] bool ready() const noexcept { return ok_; }
  // False once any step has failed (then the digest is none).
  bool update(const void* data, std::size_t size) noexcept;
  bool update(std::string_view bytes) noexcept { return update(bytes.data(), bytes.size()); }
  // The digest of everything fed so far; none when a step failed. Ends the
  // computation: feed nothing after it.
  [[nodiscard]] std::optional<std::string> finish();

 private:
  void* ctx_ = nullptr;  // the library's digest context
  bool ok_ = false;
};

// The digest of `bytes`; none when the hash could not be computed.
[[nodiscard]] std::optional<std::string> sha256_hex(std::string_view bytes);

}  // namespace kelto
