#pragma once

// The watch over a response to a request into which saved tokens were
// written. A destination may echo what it received (a debug endpoint, an
// error page, a redirect), so every occurrence of a substituted value, and
// of the encodings in which it commonly comes back, is overwritten before
// the response reaches the command. To find them the response is read as
// HTTP/1.x and re-framed: anything the watch cannot follow for certain
// (interim responses, trailers, content codings, upgrades, ambiguous
// lengths) ends the connection instead of slipping through. Used on the
// connection's own thread only.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelto_core/secret.hpp"
#include "runtime/terminal/network_proxy/proxy_failure.hpp"
#include "runtime/terminal/network_proxy/wiped.hpp"

namespace kelto::network_proxy {

namespace credential_response {

inline constexpr std::size_t kMaxValues = 16;
inline constexpr std::size_t kMaxValue = 16384;
inline constexpr std::size_t kMaxValuesTotal = 65536;
inline constexpr std::size_t kMaxPatterns = 524288;
inline constexpr std::size_t kMaxHead = 32768;
inline constexpr std::size_t kMaxChunkLine = 1024;
inline constexpr std::size_t kMaxFeed = 16384;

// The value without leading and trailing spaces and horizontal tabs.
[[nodiscard]] std::string_view trim(std::string_view bytes) noexcept;

// The forms in which a value is watched for, in order, without repeats:
// the value, Base64 (standard and URL-safe alphabets, each with and
// without padding), percent-encoded (unreserved characters kept, or every
// byte; upper- and lower-case digits) and, for UTF-8, its JSON string body
// (also with "\/").
[[nodiscard]] std::vector<WipedText> encoded_forms(std::string_view value);

}  // namespace credential_response

// Finds the watched byte strings in a response and overwrites them with a
// byte none of them contains, so that redaction never forms a new match.
// The body is released with the longest pattern's length minus one bytes
// held back, so a value split across reads is still found.
class Reflections {
 public:
  Reflections() = default;
  // "command_network_inspection_unavailable" when the patterns exceed
  // their total bound or leave no printable byte for the redaction.
  [[nodiscard]] static ProxyResult<Reflections> make(std::vector<WipedText> patterns);

  [[nodiscard]] WipedText feed(std::string_view bytes, bool final);
  // Redacts a head in place; an occurrence outside the bytes that `mask`
  // marks redactable fails (its length is the head's; an empty mask marks
  // nothing).
  [[nodiscard]] ProxyStatus header(std::string& head, const std::vector<bool>& mask) const;

  void reserve() { window_.text().reserve(credential_response::kMaxFeed + longest_); }
  [[nodiscard]] char redaction() const noexcept { return redaction_; }
  [[nodiscard]] std::size_t held() const noexcept { return window_.size(); }

 private:
  void mark(std::string_view bytes, std::vector<bool>& marks) const;

  std::vector<WipedText> patterns_;
  WipedText window_;
  std::vector<bool> marks_;
  std::size_t longest_ = 0;
  char redaction_ = '*';
};

class CredentialResponse {
 public:
  enum class State : std::uint8_t {
    head,
    chunk_size,
    chunk_data,
    chunk_data_cr,
    chunk_data_lf,
    last_chunk,
    last_lf,
    chunked_done,
    no_body,
    content_length,
    until_close,
    complete,
  };

  // Takes the substituted values and wipes them whatever the outcome;
  // "command_network_inspection_unavailable" for a method or values it
  // cannot watch for.
  [[nodiscard]] static ProxyResult<CredentialResponse> make(std::vector<SecretString> values,
                                                            std::string_view method);

  // The bytes to hand to the command now; at most 16,384 bytes at once.
  // Every failure is "command_network_inspection_unavailable" and final.
  [[nodiscard]] ProxyResult<WipedText> feed(std::string_view bytes);
  // Once the destination closed: the held-back tail of a response that
  // runs until close; a response cut short fails.
  [[nodiscard]] ProxyResult<WipedText> finish();

  [[nodiscard]] bool complete() const noexcept { return state_ == State::complete && !failed_; }
  [[nodiscard]] State state() const noexcept { return state_; }
  [[nodiscard]] char redaction() const noexcept { return reflections_.redaction(); }

 private:
  CredentialResponse() = default;
  ProxyStatus read_head(WipedText& out);
  ProxyStatus body(std::string_view bytes, WipedText& out);
  ProxyStatus chunked(std::string_view bytes, WipedText& out);
  ProxyStatus chunk_line_end();
  ProxyStatus frame(std::string_view data, WipedText& out);
  ProxyResult<WipedText> failure();

  State state_ = State::head;
  std::uint64_t count_ = 0;
  Reflections reflections_;
  WipedText head_;
  WipedText chunk_line_;
  bool head_request_ = false;
  bool failed_ = false;
};

}  // namespace kelto::network_proxy
