#include "runtime/channel/families/managed/system_one/http_read.hpp"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <string_view>

#include "kelto_core/utf8.hpp"

namespace kelto::runtime_control::managed::system_one {

namespace {

constexpr std::string_view kUnavailable = "system_one_unavailable";
constexpr std::string_view kUnqualified = "system_one_local_engine_unqualified";

bool ascii_iequal(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view trim(std::string_view text, std::string_view blanks) noexcept {
  auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

// Decimal digits only; a leading "+" when `plus` allows it.
template <class T>
std::optional<T> decimal(std::string_view text, bool plus) noexcept {
  if (plus && text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  T value{};
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

Result<std::uint16_t> status_code(std::string_view line) {
  // Trailing white space goes; at most three fields split at single spaces.
  line = line.substr(0, line.find_last_not_of(" \t\r\n\f\v") + 1);
  auto first_space = line.find(' ');
  if (first_space == std::string_view::npos || line.substr(0, first_space) != "HTTP/1.1") return fail(kUnqualified);
  std::string_view rest = line.substr(first_space + 1);
  std::string_view code_text = rest.substr(0, rest.find(' '));
  auto code = decimal<std::uint16_t>(code_text, true);
  if (!code || *code < 200 || *code > 599) return fail(kUnqualified);
  return *code;
}

}  // namespace

Status BufferedConnection::refill(const KeepGoing& keep_going) {
  begin_ = 0;
  end_ = 0;
  for (;;) {
    if (!keep_going()) return fail(kUnavailable);
    ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
    if (n > 0) {
      end_ = static_cast<std::size_t>(n);
      return ok();
    }
    if (n == 0) return fail(kUnavailable);
    // The socket's read time-out is the polling interval.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ETIMEDOUT || errno == EINTR) continue;
    return fail(kUnavailable);
  }
}

Result<char> BufferedConnection::byte(const KeepGoing& keep_going) {
  if (begin_ == end_) {
    // Asked before each byte, also when the buffer holds it already.
    KELTO_TRY_STATUS(refill(keep_going));
  } else if (!keep_going()) {
    return fail(kUnavailable);
  }
  return buffer_[begin_++];
}

Status BufferedConnection::fill(char* out, std::size_t size, const KeepGoing& keep_going) {
  std::size_t done = 0;
  while (done < size) {
    if (begin_ == end_) {
      KELTO_TRY_STATUS(refill(keep_going));
    } else if (!keep_going()) {
      return fail(kUnavailable);
    }
    std::size_t take = std::min(size - done, end_ - begin_);
    std::memcpy(out + done, buffer_.data() + begin_, take);
    begin_ += take;
    done += take;
  }
  return ok();
}

Result<std::string> read_http_line(BufferedConnection& connection, const KeepGoing& keep_going,
                                   std::size_t& head_bytes) {
  std::string line;
  for (;;) {
    char c = KELTO_TRY(connection.byte(keep_going));
    if (++head_bytes > kMaxHeadBytes) return fail(kUnqualified);
    line.push_back(c);
    if (line.size() >= 2 && line.ends_with("\r\n")) break;
  }
  if (!utf8::valid(line)) return fail(kUnqualified);
  return line;
}

Result<HttpResponse> read_http(BufferedConnection& connection, const KeepGoing& keep_going, std::size_t body_limit) {
  std::size_t head_bytes = 0;
  auto status_line = KELTO_TRY(read_http_line(connection, keep_going, head_bytes));
  const std::uint16_t status = KELTO_TRY(status_code(status_line));

  std::optional<std::uint64_t> content_length;
  for (;;) {
    auto line = KELTO_TRY(read_http_line(connection, keep_going, head_bytes));
    if (line == "\r\n") break;
    auto colon = line.find(':');
    if (colon == std::string::npos) return fail(kUnqualified);
    std::string_view name = std::string_view(line).substr(0, colon);
    if (ascii_iequal(name, "transfer-encoding")) return fail(kUnqualified);
    if (!ascii_iequal(name, "content-length")) continue;
    if (content_length) return fail(kUnqualified);
    std::string_view value = std::string_view(line).substr(colon + 1);
    value.remove_suffix(2);  // the CR LF
    auto length = decimal<std::uint64_t>(trim(value, " \t"), false);
    if (!length) return fail(kUnqualified);
    content_length = *length;
  }
  if (!content_length || *content_length > body_limit) return fail(kUnqualified);

  HttpResponse response;
  response.status = status;
  if (*content_length == 0) return response;
  std::string body(static_cast<std::size_t>(*content_length), '\0');
  if (auto filled = connection.fill(body.data(), body.size(), keep_going); !filled) {
    secure_wipe(body);
    return fail(filled.error().code());
  }
  response.body = SecretString::take(body);
  return response;
}

}  // namespace kelto::runtime_control::managed::system_one
