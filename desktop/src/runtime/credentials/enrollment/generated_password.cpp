#include "runtime/credentials/enrollment/generated_password.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kelto::credentials::enrollment {

namespace {

constexpr std::string_view kUpper = "ABCDEFGHJKLMNPQRSTUVWXYZ";
constexpr std::string_view kLower = "abcdefghijkmnopqrstuvwxyz";
constexpr std::string_view kDigits = "23456789";
constexpr std::string_view kSymbols = "!@#$%^&*()-_=+";
constexpr std::string_view kAll = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789!@#$%^&*()-_=+";
static_assert(kAll.size() == kUpper.size() + kLower.size() + kDigits.size() + kSymbols.size());

class Draws {
 public:
  explicit Draws(const EntropySource& entropy) : entropy_(entropy) {}

  // One byte below `limit` (every byte when the limit is 256), redrawn
  // until it is, so that `value mod n` is unbiased when limit is a
  // multiple of n.
  std::optional<std::uint8_t> below(unsigned limit) {
    for (;;) {
      std::array<std::uint8_t, 1> byte{};
      if (!entropy_(byte)) return std::nullopt;
      if (byte[0] < limit) return byte[0];
    }
  }

 private:
  const EntropySource& entropy_;
};

}  // namespace

Result<SecretString> generated_password(const EntropySource& entropy) {
  Draws draws(entropy);
  std::array<char, kGeneratedPasswordLength> built{};
  struct Wipe {
    std::array<char, kGeneratedPasswordLength>& bytes;
    ~Wipe() { secure_wipe(bytes.data(), bytes.size()); }
  } wipe{built};

  struct Class {
    std::string_view alphabet;
    unsigned limit;
  };
  constexpr std::array<Class, 4> kOneOfEach = {
      Class{kUpper, 240}, Class{kLower, 250}, Class{kDigits, 256}, Class{kSymbols, 252}};
  std::size_t at = 0;
  for (const auto& c : kOneOfEach) {
    auto b = draws.below(c.limit);
    if (!b) return fail("credential_entropy_unavailable");
    built[at++] = c.alphabet[*b % c.alphabet.size()];
  }
  while (at < built.size()) {
    auto b = draws.below(213);
    if (!b) return fail("credential_entropy_unavailable");
    built[at++] = kAll[*b % kAll.size()];
  }
  for (unsigned n = kGeneratedPasswordLength; n >= 2; --n) {
    auto b = draws.below(n * (256 / n));
    if (!b) return fail("credential_entropy_unavailable");
    std::swap(built[n - 1], built[*b % n]);
  }
  return SecretString(std::string_view(built.data(), built.size()));
}

}  // namespace kelto::credentials::enrollment
