#include "runtime/terminal/network_proxy/credential_response.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <utility>

#include "kelto_core/utf8.hpp"

namespace kelto::network_proxy {

namespace {

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::string_view kLastChunk = "0\r\n\r\n";

ProxyFailure unavailable() noexcept { return ProxyFailure::inspection_unavailable; }

bool token_char(unsigned char c) noexcept {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool token(std::string_view text) noexcept {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return token_char(static_cast<unsigned char>(c)); });
}

// Field values and reason phrases: no control byte but the tab.
bool field_text(std::string_view text) noexcept {
  return std::ranges::none_of(text, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\t') || byte == 0x7F;
  });
}

char lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_text(std::string_view a, std::string_view b) noexcept {
  return a.size() == b.size() && std::ranges::equal(a, b, [](char x, char y) { return lower(x) == lower(y); });
}

WipedText base64(std::string_view value, std::string_view alphabet, bool pad) {
  WipedText out;
  std::string& text = out.text();
  text.reserve((value.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= value.size(); i += 3) {
    const auto n = (static_cast<std::uint32_t>(static_cast<unsigned char>(value[i])) << 16) |
                   (static_cast<std::uint32_t>(static_cast<unsigned char>(value[i + 1])) << 8) |
                   static_cast<unsigned char>(value[i + 2]);
    for (int shift : {18, 12, 6, 0}) text.push_back(alphabet[(n >> shift) & 0x3F]);
  }
  const std::size_t rest = value.size() - i;
  if (rest > 0) {
    std::uint32_t n = static_cast<std::uint32_t>(static_cast<unsigned char>(value[i])) << 16;
    if (rest == 2) n |= static_cast<std::uint32_t>(static_cast<unsigned char>(value[i + 1])) << 8;
    text.push_back(alphabet[(n >> 18) & 0x3F]);
    text.push_back(alphabet[(n >> 12) & 0x3F]);
    if (rest == 2) text.push_back(alphabet[(n >> 6) & 0x3F]);
    if (pad) text.append(rest == 1 ? "==" : "=");
  }
  return out;
}

bool unreserved(unsigned char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

WipedText percent(std::string_view value, bool every_byte, bool upper) {
  const std::string_view digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  WipedText out;
  for (char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (!every_byte && unreserved(byte)) {
      out.text().push_back(c);
    } else {
      out.text().push_back('%');
      out.text().push_back(digits[byte >> 4]);
      out.text().push_back(digits[byte & 0x0F]);
    }
  }
  return out;
}

WipedText json_body(std::string_view value, bool escape_slash) {
  WipedText out;
  for (char c : value) {
    if (c == '"' || c == '\\' || (escape_slash && c == '/')) out.text().push_back('\\');
    out.text().push_back(c);
  }
  return out;
}

}  // namespace

namespace credential_response {

std::string_view trim(std::string_view bytes) noexcept {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!bytes.empty() && blank(bytes.front())) bytes.remove_prefix(1);
  while (!bytes.empty() && blank(bytes.back())) bytes.remove_suffix(1);
  return bytes;
}

std::vector<WipedText> encoded_forms(std::string_view value) {
  std::vector<WipedText> forms;
  const auto add = [&forms](WipedText form) {
    if (form.empty() || std::ranges::find(forms, form) != forms.end()) return;
    forms.push_back(std::move(form));
  };
  add(WipedText(std::string(value)));
  add(base64(value, kStandard, true));
  add(base64(value, kStandard, false));
  add(base64(value, kUrlSafe, true));
  add(base64(value, kUrlSafe, false));
  add(percent(value, false, true));
  add(percent(value, true, true));
  add(percent(value, false, false));
  add(percent(value, true, false));
  if (utf8::valid(value)) {
    add(json_body(value, false));
    add(json_body(value, true));
  }
  return forms;
}

}  // namespace credential_response

ProxyResult<Reflections> Reflections::make(std::vector<WipedText> patterns) {
  Reflections reflections;
  std::size_t total = 0;
  for (WipedText& pattern : patterns) {
    if (pattern.empty() || std::ranges::find(reflections.patterns_, pattern) != reflections.patterns_.end()) continue;
    total += pattern.size();
    if (total > credential_response::kMaxPatterns) return refuse(unavailable());
    reflections.longest_ = std::max(reflections.longest_, pattern.size());
    reflections.patterns_.push_back(std::move(pattern));
  }
  if (reflections.patterns_.empty()) return refuse(unavailable());
  const auto used = [&reflections](char c) {
    return std::ranges::any_of(reflections.patterns_,
                               [c](const WipedText& p) { return p.view().find(c) != std::string_view::npos; });
  };
  if (used('*')) {
    reflections.redaction_ = 0;
    for (char c = '!'; c <= '~'; ++c) {
      if (!used(c)) {
        reflections.redaction_ = c;
        break;
      }
    }
    if (reflections.redaction_ == 0) return refuse(unavailable());
  }
  return reflections;
}

void Reflections::mark(std::string_view bytes, std::vector<bool>& marks) const {
  for (const WipedText& pattern : patterns_) {
    const std::string_view needle = pattern.view();
    if (needle.size() > bytes.size()) continue;
    for (std::size_t at = bytes.find(needle); at != std::string_view::npos; at = bytes.find(needle, at + 1)) {
      std::fill_n(marks.begin() + static_cast<std::ptrdiff_t>(at), needle.size(), true);
    }
  }
}

WipedText Reflections::feed(std::string_view bytes, bool final) {
  window_.text().append(bytes);
  marks_.resize(window_.size(), false);
  mark(window_.view(), marks_);
  const std::size_t keep = final ? 0 : std::min(window_.size(), longest_ - 1);
  const std::size_t release = window_.size() - keep;
  WipedText out(std::string(window_.view().substr(0, release)));
  for (std::size_t i = 0; i < release; ++i) {
    if (marks_[i]) out.text()[i] = redaction_;
  }
  // Moved down in place, the vacated tail wiped: the window keeps one
  // buffer for the whole response.
  std::string& window = window_.text();
  std::memmove(window.data(), window.data() + release, keep);
  secure_wipe(window.data() + keep, window.size() - keep);
  window.resize(keep);
  marks_.erase(marks_.begin(), marks_.begin() + static_cast<std::ptrdiff_t>(release));
  return out;
}

ProxyStatus Reflections::header(std::string& head, const std::vector<bool>& mask) const {
  std::vector<bool> marks(head.size(), false);
  mark(head, marks);
  for (std::size_t i = 0; i < head.size(); ++i) {
    if (!marks[i]) continue;
    if (i >= mask.size() || !mask[i]) return refuse(unavailable());
    head[i] = redaction_;
  }
  return {};
}

ProxyResult<CredentialResponse> CredentialResponse::make(std::vector<SecretString> values, std::string_view method) {
  // The values are wiped on every path: SecretString wipes on release.
  const std::vector<SecretString> owned = std::move(values);
  if (!token(method) || method == "CONNECT") return refuse(unavailable());
  if (owned.empty() || owned.size() > credential_response::kMaxValues) return refuse(unavailable());
  std::size_t total = 0;
  std::vector<WipedText> patterns;
  for (const SecretString& secret : owned) {
    const std::string_view value = secret.reveal();
    if (value.empty() || value.size() > credential_response::kMaxValue || !field_text(value) ||
        value.find('\t') != std::string_view::npos) {
      return refuse(unavailable());
    }
    total += value.size();
    if (total > credential_response::kMaxValuesTotal) return refuse(unavailable());
    for (WipedText& form : credential_response::encoded_forms(value)) patterns.push_back(std::move(form));
  }
  auto reflections = Reflections::make(std::move(patterns));
  if (!reflections) return refuse(reflections.error());
  CredentialResponse response;
  response.reflections_ = std::move(*reflections);
  response.head_request_ = method == "HEAD";
  // Reserved once, so that growing never leaves a copy in freed memory.
  response.head_.text().reserve(credential_response::kMaxHead);
  response.reflections_.reserve();
  return response;
}

ProxyResult<WipedText> CredentialResponse::failure() {
  failed_ = true;
  head_.clear();
  chunk_line_.clear();
  return refuse(unavailable());
}

ProxyResult<WipedText> CredentialResponse::feed(std::string_view bytes) {
  if (failed_ || bytes.size() > credential_response::kMaxFeed) return failure();
  WipedText out;
  std::size_t used = 0;
  if (state_ == State::head) {
    while (used < bytes.size()) {
      if (head_.size() >= credential_response::kMaxHead) return failure();
      head_.text().push_back(bytes[used++]);
      if (head_.view().ends_with("\r\n\r\n")) {
        if (!read_head(out)) return failure();
        break;
      }
    }
  }
  if (used < bytes.size() || state_ != State::head) {
    if (!body(bytes.substr(used), out)) return failure();
  }
  return out;
}

ProxyStatus CredentialResponse::read_head(WipedText& out) {
  std::string& head = head_.text();
  std::vector<bool> mask(head.size(), false);
  const std::size_t status_end = head.find("\r\n");
  const std::string_view status = std::string_view(head).substr(0, status_end);
  if (status.size() < 13 || !(status.starts_with("HTTP/1.0 ") || status.starts_with("HTTP/1.1 ")) ||
      status[12] != ' ') {
    return refuse(unavailable());
  }
  const std::string_view code_text = status.substr(9, 3);
  if (!std::ranges::all_of(code_text, [](char c) { return c >= '0' && c <= '9'; })) return refuse(unavailable());
  const int code = (code_text[0] - '0') * 100 + (code_text[1] - '0') * 10 + (code_text[2] - '0');
  if (code < 200 || code > 599 || !field_text(status.substr(13))) return refuse(unavailable());
  std::fill(mask.begin() + 13, mask.begin() + static_cast<std::ptrdiff_t>(status_end), true);
  const bool http10 = status.starts_with("HTTP/1.0");

  bool connection = false;
  bool length_seen = false;
  bool encoding = false;
  bool chunked = false;
  std::uint64_t length = 0;
  // Lines up to the blank line that ends the head.
  for (std::size_t at = status_end + 2; at + 2 < head.size();) {
    const std::size_t end = head.find("\r\n", at);
    const std::string_view line = std::string_view(head).substr(at, end - at);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || !token(line.substr(0, colon))) return refuse(unavailable());
    const std::string_view name = line.substr(0, colon);
    const std::string_view raw = line.substr(colon + 1);
    if (!field_text(raw)) return refuse(unavailable());
    const std::string_view value = credential_response::trim(raw);
    if (same_text(name, "trailer") || same_text(name, "upgrade")) return refuse(unavailable());
    if (same_text(name, "connection")) {
      if (connection || !(same_text(value, "keep-alive") || same_text(value, "close"))) return refuse(unavailable());
      connection = true;
    } else if (same_text(name, "content-length")) {
      if (length_seen || value.empty() || !std::ranges::all_of(value, [](char c) { return c >= '0' && c <= '9'; })) {
        return refuse(unavailable());
      }
      const auto parsed = std::from_chars(value.data(), value.data() + value.size(), length);
      if (parsed.ec != std::errc() || parsed.ptr != value.data() + value.size()) return refuse(unavailable());
      length_seen = true;
    } else if (same_text(name, "content-encoding")) {
      if (encoding || !same_text(value, "identity")) return refuse(unavailable());
      encoding = true;
    } else if (same_text(name, "transfer-encoding")) {
      if (chunked || http10 || !same_text(value, "chunked")) return refuse(unavailable());
      chunked = true;
    } else {
      std::fill(mask.begin() + static_cast<std::ptrdiff_t>(at + colon + 1),
                mask.begin() + static_cast<std::ptrdiff_t>(end), true);
    }
    at = end + 2;
  }
  if (length_seen && chunked) return refuse(unavailable());
  if (code == 204 && (length_seen || chunked)) return refuse(unavailable());
  if (auto redacted = reflections_.header(head, mask); !redacted) return redacted;
  out.text().append(head);
  head_.clear();

  if (head_request_ || code == 204 || code == 304) {
    state_ = State::complete;
  } else if (chunked) {
    state_ = State::chunk_size;
  } else if (length_seen) {
    state_ = length == 0 ? State::complete : State::content_length;
    count_ = length;
  } else {
    state_ = State::until_close;
  }
  return {};
}

ProxyStatus CredentialResponse::body(std::string_view bytes, WipedText& out) {
  switch (state_) {
    case State::content_length: {
      if (bytes.size() > count_) return refuse(unavailable());
      count_ -= bytes.size();
      const bool final = count_ == 0;
      out.text().append(reflections_.feed(bytes, final).view());
      if (final) state_ = State::complete;
      return {};
    }
    case State::until_close:
      out.text().append(reflections_.feed(bytes, false).view());
      return {};
    case State::chunk_size:
    case State::chunk_data:
    case State::chunk_data_cr:
    case State::chunk_data_lf:
    case State::last_chunk:
    case State::last_lf:
    case State::chunked_done:
      return chunked(bytes, out);
    case State::head:
    case State::no_body:
    case State::complete:
      break;
  }
  return bytes.empty() ? ProxyStatus{} : refuse(unavailable());
}

ProxyStatus CredentialResponse::chunk_line_end() {
  const std::string_view line = chunk_line_.view();
  if (line.size() <= 2 || !line.ends_with("\r\n")) return refuse(unavailable());
  const std::string_view content = line.substr(0, line.size() - 2);
  const std::size_t semicolon = content.find(';');
  const std::string_view size = content.substr(0, semicolon);
  if (size.empty() || size.size() > 16) return refuse(unavailable());
  if (semicolon != std::string_view::npos &&
      !std::ranges::all_of(content.substr(semicolon), [](char c) { return c >= 0x20 && c <= 0x7E; })) {
    return refuse(unavailable());
  }
  std::uint64_t value = 0;
  const auto parsed = std::from_chars(size.data(), size.data() + size.size(), value, 16);
  if (parsed.ec != std::errc() || parsed.ptr != size.data() + size.size()) return refuse(unavailable());
  chunk_line_.clear();
  if (value == 0) {
    state_ = State::last_chunk;
  } else {
    state_ = State::chunk_data;
    count_ = value;
  }
  return {};
}

ProxyStatus CredentialResponse::chunked(std::string_view bytes, WipedText& out) {
  WipedText data;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const char byte = bytes[i];
    switch (state_) {
      case State::chunk_size:
        if (chunk_line_.size() >= credential_response::kMaxChunkLine) return refuse(unavailable());
        chunk_line_.text().push_back(byte);
        if (byte == '\n') {
          if (auto ended = chunk_line_end(); !ended) return ended;
        }
        break;
      case State::chunk_data: {
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(count_, bytes.size() - i));
        data.text().append(bytes.substr(i, take));
        count_ -= take;
        i += take - 1;
        if (count_ == 0) state_ = State::chunk_data_cr;
        break;
      }
      case State::chunk_data_cr:
        if (byte != '\r') return refuse(unavailable());
        state_ = State::chunk_data_lf;
        break;
      case State::chunk_data_lf:
        if (byte != '\n') return refuse(unavailable());
        state_ = State::chunk_size;
        break;
      case State::last_chunk:
        if (byte != '\r') return refuse(unavailable());
        state_ = State::last_lf;
        break;
      case State::last_lf:
        if (byte != '\n') return refuse(unavailable());
        state_ = State::chunked_done;
        break;
      default:
        return refuse(unavailable());
    }
  }
  return frame(data.view(), out);
}

// Re-frames what the watch released as one chunk, so the chunk sizes the
// command sees follow the released bytes.
ProxyStatus CredentialResponse::frame(std::string_view data, WipedText& out) {
  const bool done = state_ == State::chunked_done;
  const WipedText released = reflections_.feed(data, done);
  if (!released.empty()) {
    std::array<char, 20> digits{};
    const auto written = std::to_chars(digits.data(), digits.data() + digits.size(), released.size(), 16);
    std::string line(digits.data(), written.ptr);
    line.append("\r\n");
    if (auto checked = reflections_.header(line, {}); !checked) return checked;
    out.text().append(line);
    out.text().append(released.view());
    out.text().append("\r\n");
  }
  if (done) {
    std::string last(kLastChunk);
    if (auto checked = reflections_.header(last, {}); !checked) return checked;
    out.text().append(last);
    state_ = State::complete;
  }
  return {};
}

ProxyResult<WipedText> CredentialResponse::finish() {
  if (failed_) return failure();
  if (state_ == State::until_close) {
    state_ = State::complete;
    return reflections_.feed({}, true);
  }
  if (state_ == State::complete) return WipedText();
  return failure();
}

}  // namespace kelto::network_proxy
