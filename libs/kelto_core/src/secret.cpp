#include "kelto_core/secret.hpp"

#include <openssl/crypto.h>
#include <unistd.h>

#include <algorithm>
#include <ostream>
#include <vector>

namespace kelto {

void secure_wipe(void* data, std::size_t size) noexcept {
  if (data != nullptr && size > 0) OPENSSL_cleanse(data, size);
}

void secure_wipe(std::string& text) noexcept {
  // Wipe the whole buffer: a shorter text may have left older bytes behind.
  if (text.capacity() > 0) {
    text.resize(text.capacity());
    secure_wipe(text.data(), text.size());
  }
  text.clear();
}

bool constant_time_equal(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0F];
  }
  return out;
}

Result<std::string> from_hex(std::string_view hex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (hex.size() % 2 != 0) return fail("hex_invalid");
  std::string out(hex.size() / 2, '\0');
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = nibble(hex[2 * i]);
    int lo = nibble(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      secure_wipe(out);
      return fail("hex_invalid");
    }
    out[i] = static_cast<char>((hi << 4) | lo);
  }
  return out;
}

SecretString SecretString::take(std::string& source) {
  SecretString secret(source);
  secure_wipe(source);
  return secret;
}

SecretString::SecretString(SecretString&& other) noexcept : text_(other.text_) {
  secure_wipe(other.text_);
}

SecretString& SecretString::operator=(const SecretString& other) {
  if (this != &other) {
    secure_wipe(text_);
    text_ = other.text_;
  }
  return *this;
}

SecretString& SecretString::operator=(SecretString&& other) noexcept {
  if (this != &other) {
    secure_wipe(text_);
    text_ = other.text_;
    secure_wipe(other.text_);
  }
  return *this;
}

void PrintTo(const SecretString&, std::ostream* os) { *os << "<secret>"; }

EntropySource system_entropy() {
  return [](std::span<std::uint8_t> buffer) {
    return ::getentropy(buffer.data(), buffer.size()) == 0;
  };
}

Result<std::string> fresh_token(std::size_t bytes, const EntropySource& entropy) {
  std::vector<std::uint8_t> buffer(bytes, 0);
  constexpr std::size_t kMaxChunk = 256;
  for (std::size_t offset = 0; offset < bytes; offset += kMaxChunk) {
    std::size_t n = std::min(kMaxChunk, bytes - offset);
    if (!entropy(std::span<std::uint8_t>(buffer.data() + offset, n))) {
      secure_wipe(buffer.data(), buffer.size());
      return fail("runtime_control_entropy_unavailable");
    }
  }
  auto token = to_hex(buffer);
  secure_wipe(buffer.data(), buffer.size());
  return token;
}

Result<std::string> fresh_token(std::size_t bytes) { return fresh_token(bytes, system_entropy()); }

}  // namespace kelto
