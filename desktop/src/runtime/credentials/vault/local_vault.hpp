#pragma once

// The local secret store's HTTP client: one fresh loopback connection per
// request, a byte-exact HTTP/1.0 head, the answer ending when the store
// closes the connection, one deadline over the whole exchange. Nothing is
// pooled, pipelined or retried, and no secret outlives a call: the head that
// carries the token, the read buffer and the collected answer are wiped
// however the exchange ends.
//
// Reason codes: "credential_vault_endpoint_invalid" (making a client),
// "credential_vault_request_invalid", "credential_record_too_large" (nothing
// sent), "credential_vault_unavailable", "credential_vault_outcome_unknown",
// "credential_vault_response_invalid", "credential_vault_version_conflict",
// "credential_vault_access_denied".

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kelto_core/record.hpp"
#include "kelto_core/result.hpp"
#include "runtime/credentials/vault/response_decoder.hpp"

namespace kelto::credentials::vault {

inline constexpr std::size_t kMaxTokenBytes = 4096;

// The time bounds of one exchange. Tests shorten them; the store gets the
// defaults.
struct ExchangeLimits {
  std::chrono::milliseconds connect_timeout{5000};
  // Taken before connecting; bounds the whole exchange.
  std::chrono::milliseconds deadline{5000};
  std::chrono::milliseconds read_timeout{200};
  std::chrono::milliseconds write_timeout{5000};
};

// An IPv4 address in 127.0.0.0/8 or the IPv6 address ::1, with a non-zero
// port.
struct LoopbackAddress {
  bool ipv6 = false;
  std::uint32_t ipv4 = 0;  // host byte order
  std::uint16_t port = 0;

  // "127.0.0.1:8200" or "[::1]:8200": the Host header's value.
  [[nodiscard]] std::string text() const;
  friend bool operator==(const LoopbackAddress&, const LoopbackAddress&) = default;
};

// Accepts an endpoint URL only when, read by the WHATWG URL rules, its scheme
// is "http", its host an IPv4 address with first octet 127 or the IPv6
// address ::1 (no host names), its path exactly "/" with no query, fragment
// or user information, and it names a port other than 0 (port 80, the
// scheme's default, counts as none). Fails with
// "credential_vault_endpoint_invalid".
[[nodiscard]] Result<LoopbackAddress> accept_endpoint(std::string_view endpoint);

class LocalVault {
 public:
  [[nodiscard]] static Result<LocalVault> from_endpoint(std::string_view endpoint,
                                                        const ExchangeLimits& limits = {});
  LocalVault(LoopbackAddress address, const ExchangeLimits& limits) : address_(address), limits_(limits) {}

  // For requests whose answer content does not matter: true for 200 with a
  // well-formed JSON body, false for 204 without body or (with `not_found`
  // absent) 404. An empty body means none.
  [[nodiscard]] Result<bool> request_inner(std::string_view token, std::string_view method,
                                           std::string_view path, std::string_view body,
                                           NotFound not_found) const;

  // The answer read as T on 200; none on 404 or 204 without body.
  template <class T>
  [[nodiscard]] Result<std::optional<T>> request(std::string_view token, std::string_view method,
                                                 std::string_view path, std::string_view body = {}) const {
    std::optional<T> answer;
    auto decoded = call(token, method, path, body, NotFound::absent, [&](json::Value& value) -> Status {
      T read{};
      KELTO_TRY_STATUS(json::Codec<T>::read(value, read));
      answer = std::move(read);
      return ok();
    });
    if (!decoded) return std::unexpected(std::move(decoded).error());
    if (!*decoded) return std::optional<T>{};
    return answer;
  }

  // One validated exchange and its decoding; `read` sees the 200 body.
  [[nodiscard]] Result<bool> call(std::string_view token, std::string_view method, std::string_view path,
                                  std::string_view body, NotFound not_found, const AnswerReader& read) const;

 private:
  LoopbackAddress address_;
  ExchangeLimits limits_;
};

// The request rules, in their order: method, path, token, body size.
[[nodiscard]] Status validate_request(std::string_view method, std::string_view path, std::string_view token,
                                      std::string_view body);

// The request head, byte for byte; the caller wipes it.
[[nodiscard]] std::string request_head(const LoopbackAddress& address, std::string_view method,
                                       std::string_view path, std::string_view token, std::size_t body_size);

}  // namespace kelto::credentials::vault
