#include <charconv>

#include "kelto_core/utf8.hpp"
#include "runtime/terminal/network_proxy/request.hpp"

namespace kelto::network_proxy::http_body {

namespace {

constexpr std::size_t kMaxSizeLine = 1024;

bool hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

BodyFramer::BodyFramer(const BodyFraming& framing) {
  switch (framing.kind) {
    case BodyFraming::Kind::none: remaining_ = 0; break;
    case BodyFraming::Kind::length: remaining_ = framing.length; break;
    case BodyFraming::Kind::chunked: chunked_ = true; break;
  }
}

bool BodyFramer::complete() const noexcept { return chunked_ ? state_ == State::complete : remaining_ == 0; }

ProxyStatus BodyFramer::accept(std::string_view bytes) {
  if (!chunked_) {
    if (bytes.size() > remaining_) return refuse(ProxyFailure::request_invalid);
    remaining_ -= bytes.size();
    return {};
  }
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (state_ == State::data) {
      // Whole runs of chunk data are counted at once; only framing bytes go
      // one at a time.
      const std::size_t run = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, bytes.size() - i));
      remaining_ -= run;
      i += run - 1;
      if (remaining_ == 0) state_ = State::data_cr;
      continue;
    }
    KELTO_TRY_STATUS(accept_chunked(bytes[i]));
  }
  return {};
}

ProxyStatus BodyFramer::accept_chunked(char byte) {
  const auto invalid = refuse(ProxyFailure::request_invalid);
  switch (state_) {
    case State::size_line:
      if (line_.size() >= kMaxSizeLine) return invalid;
      line_.text().push_back(byte);
      if (byte == '\n') return end_size_line();
      return {};
    case State::data: return {};  // counted in accept
    case State::data_cr:
      if (byte != '\r') return invalid;
      state_ = State::data_lf;
      return {};
    case State::data_lf:
      if (byte != '\n') return invalid;
      state_ = State::size_line;
      return {};
    case State::end_cr:
      // A trailer field would follow here: refused.
      if (byte != '\r') return invalid;
      state_ = State::end_lf;
      return {};
    case State::end_lf:
      if (byte != '\n') return invalid;
      state_ = State::complete;
      return {};
    case State::complete: return invalid;
  }
  return invalid;
}

ProxyStatus BodyFramer::end_size_line() {
  const auto invalid = refuse(ProxyFailure::request_invalid);
  const std::string_view buffered = line_.view();
  if (buffered.size() < 2 || !buffered.ends_with("\r\n")) return invalid;
  const std::string_view line = buffered.substr(0, buffered.size() - 2);
  if (!utf8::valid(line)) return invalid;
  const auto semicolon = line.find(';');
  const std::string_view size_text = line.substr(0, semicolon);
  if (size_text.empty() || size_text.size() > 16) return invalid;
  for (char c : size_text) {
    if (!hex_digit(c)) return invalid;
  }
  if (semicolon != std::string_view::npos) {
    for (char c : line.substr(semicolon + 1)) {
      const auto b = static_cast<unsigned char>(c);
      if (b < 0x20 || b >= 0x7f) return invalid;
    }
  }
  std::uint64_t size = 0;
  std::from_chars(size_text.data(), size_text.data() + size_text.size(), size, 16);
  line_.clear();
  if (size == 0) {
    state_ = State::end_cr;
  } else {
    state_ = State::data;
    remaining_ = size;
  }
  return {};
}

}  // namespace kelto::network_proxy::http_body
