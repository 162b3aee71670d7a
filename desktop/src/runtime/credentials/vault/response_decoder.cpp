#include "runtime/credentials/vault/response_decoder.hpp"

#include <limits>

#include "kelto_core/text.hpp"
#include "kelto_core/utf8.hpp"

namespace kelto::credentials::vault {

namespace {

constexpr std::string_view kInvalid = "credential_vault_response_invalid";

// Heads are ASCII in practice; the full UTF-8 check is for the rest.
bool ascii(std::string_view text) {
  unsigned char any = 0;
  for (const char* p = text.data(), *end = p + text.size(); p != end; ++p) any |= static_cast<unsigned char>(*p);
  return any < 0x80;
}

bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim_ascii(std::string_view text) {
  while (!text.empty() && ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && ascii_space(text.back())) text.remove_suffix(1);
  return text;
}

// The next line of the head (ending at LF, a CR before it dropped); moves
// `rest` past it.
std::string_view next_line(std::string_view& rest) {
  const auto lf = rest.find('\n');
  std::string_view line = rest.substr(0, lf);
  if (lf == std::string_view::npos) {
    rest = {};
    return line;
  }
  rest.remove_prefix(lf + 1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

std::string_view next_piece(std::string_view& rest) {
  while (!rest.empty() && ascii_space(rest.front())) rest.remove_prefix(1);
  std::size_t end = 0;
  while (end < rest.size() && !ascii_space(rest[end])) ++end;
  auto piece = rest.substr(0, end);
  rest.remove_prefix(end);
  return piece;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && text::starts_with_ignoring_ascii_case(a, b);
}

}  // namespace

std::optional<std::uint64_t> read_decimal(std::string_view text) noexcept {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

Result<bool> decode_response_inner(std::string_view answer, const AnswerReader& read, NotFound not_found) {
  if (answer.size() < 4) return fail(kInvalid);
  const auto blank = answer.find("\r\n\r\n");
  if (blank == std::string_view::npos || blank > kMaxHeadBytes) return fail(kInvalid);
  const std::string_view head = answer.substr(0, blank);
  const std::string_view body = answer.substr(blank + 4);
  if (!ascii(head) && !utf8::valid(head)) return fail(kInvalid);

  std::string_view rest = head;
  std::string_view status_line = next_line(rest);
  const std::string_view version = next_piece(status_line);
  if (version != "HTTP/1.0" && version != "HTTP/1.1") return fail(kInvalid);
  const auto status_number = read_decimal(next_piece(status_line));
  if (!status_number || *status_number > std::numeric_limits<std::uint16_t>::max()) return fail(kInvalid);
  const auto status = static_cast<std::uint16_t>(*status_number);

  // Encoded answers are refused, not decoded; the status line counts too.
  for (std::string_view lines = head; !lines.empty();) {
    if (text::starts_with_ignoring_ascii_case(next_line(lines), "transfer-encoding:")) return fail(kInvalid);
  }
  if (body.size() > kMaxBodyBytes) return fail(kInvalid);

  std::optional<std::uint64_t> content_length;
  while (!rest.empty()) {
    const std::string_view line = next_line(rest);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return fail(kInvalid);
    if (!equals_ignoring_case(line.substr(0, colon), "content-length")) continue;
    if (content_length) return fail(kInvalid);
    content_length = read_decimal(trim_ascii(line.substr(colon + 1)));
    if (!content_length) return fail(kInvalid);
  }
  if (content_length && *content_length != body.size()) return fail(kInvalid);

  switch (status) {
    case 200: {
      auto value = json::parse(body);
      if (!value) return fail(kInvalid);
      Status status_of_read = read(*value);
      value->wipe();
      if (!status_of_read) return fail(kInvalid);
      return true;
    }
    case 204:
      if (!body.empty()) return fail("credential_vault_unavailable");
      return false;
    case 404:
      if (not_found == NotFound::error) return fail("credential_vault_unavailable");
      return false;
    case 400:
    case 409:
    case 412: return fail("credential_vault_version_conflict");
    case 401:
    case 403: return fail("credential_vault_access_denied");
    default: return fail("credential_vault_unavailable");
  }
}

}  // namespace kelto::credentials::vault
