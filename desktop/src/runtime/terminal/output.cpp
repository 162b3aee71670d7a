#include "runtime/terminal/output.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <system_error>

#include "kelto_core/utf8.hpp"

namespace kelto::terminal {

// ---------------------------------------------------------------- OutputState

void OutputState::compact() {
  if (head_ == 0) return;
  if (head_ == bytes_.size()) {
    bytes_.clear();
  } else {
    bytes_.erase(0, head_);
  }
  head_ = 0;
}

void OutputState::append(std::string_view bytes) {
  const auto n = bytes.size();
  if (n == 0) return;
  if (n >= limit_) {
    truncated_ = truncated_ || n > limit_ || size() > 0;
    bytes_.assign(bytes.substr(n - limit_));
    head_ = 0;
    return;
  }
  const auto held = size();
  if (held + n > limit_) {
    head_ += held + n - limit_;
    truncated_ = true;
  }
  // Dropped bytes are cut off only once they are half the storage: each
  // byte is moved at most once more on average.
  if (head_ > 0 && head_ * 2 >= bytes_.size()) compact();
  bytes_.append(bytes);
}

OutputState::Drained OutputState::drain_bytes() {
  Drained drained;
  if (head_ == 0) {
    drained.bytes = std::move(bytes_);
  } else {
    drained.bytes.assign(view());
  }
  bytes_.clear();
  head_ = 0;
  drained.truncated = std::exchange(truncated_, false);
  return drained;
}

OutputState::Drained OutputState::take_front(std::size_t limit) {
  if (limit >= size()) return drain_bytes();
  Drained drained;
  drained.bytes.assign(view().substr(0, limit));
  head_ += limit;
  if (head_ * 2 >= bytes_.size()) compact();
  drained.truncated = std::exchange(truncated_, false);
  return drained;
}

std::string OutputState::snapshot(std::string_view prefix) const {
  std::string out;
  if (!truncated_) {
    out.reserve(prefix.size() + size());
    out.append(prefix);
  }
  out.append(view());
  return out;
}

Result<bool> OutputState::consume_private_input_frame(std::string_view frame, std::string_view forbidden) {
  if (truncated_) return fail("terminal_input_failed");
  auto buffered = view();
  auto at = buffered.find(frame);
  if (at == std::string_view::npos) return false;
  // The token may appear only inside the frame: a copy wholly before or
  // wholly after it came from somewhere else (an echo, a hostile program).
  if (!forbidden.empty()) {
    auto before = buffered.substr(0, at);
    auto after = buffered.substr(at + frame.size());
    if (before.find(forbidden) != std::string_view::npos || after.find(forbidden) != std::string_view::npos) {
      return fail("terminal_input_failed");
    }
  }
  bytes_.erase(head_ + at, frame.size());
  return true;
}

SharedOutput make_shared_output(std::size_t limit) { return std::make_shared<Guarded<OutputState>>(limit); }

// ---------------------------------------------------------------- sanitiser

namespace {

// The length of the well-formed sequence the lead byte at `at` asks for (0
// when the byte cannot start one), and how many of its bytes are present
// and fit: a maximal subpart when fewer than needed.
struct Prefix {
  std::size_t need = 0;
  std::size_t have = 0;
};

Prefix well_formed_prefix(std::string_view bytes, std::size_t at) {
  auto c = static_cast<unsigned char>(bytes[at]);
  Prefix prefix;
  prefix.need = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
  if (prefix.need == 0) return prefix;
  prefix.have = 1;
  // The second byte's range excludes overlong forms, surrogates and code
  // points above U+10FFFF.
  unsigned char low = c == 0xE0 ? 0xA0 : c == 0xF0 ? 0x90 : 0x80;
  unsigned char high = c == 0xED ? 0x9F : c == 0xF4 ? 0x8F : 0xBF;
  while (prefix.have < prefix.need && at + prefix.have < bytes.size()) {
    auto next = static_cast<unsigned char>(bytes[at + prefix.have]);
    if (next < low || next > high) break;
    ++prefix.have;
    low = 0x80;
    high = 0xBF;
  }
  return prefix;
}

// Bytes at the end that begin a character still arriving.
std::size_t unfinished_tail(std::string_view bytes) {
  auto n = bytes.size();
  for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
    auto prefix = well_formed_prefix(bytes, n - back);
    if (prefix.need == 0) continue;
    return prefix.need > back && prefix.have == back ? back : 0;
  }
  return 0;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    // ASCII runs are the common case: copy them in one go.
    auto run = i;
    while (run < bytes.size() && static_cast<unsigned char>(bytes[run]) < 0x80) ++run;
    if (run > i) {
      out.append(bytes.substr(i, run - i));
      i = run;
      continue;
    }
    auto prefix = well_formed_prefix(bytes, i);
    if (prefix.need > 0 && prefix.have == prefix.need) {
      out.append(bytes.substr(i, prefix.need));
      i += prefix.need;
      continue;
    }
    // One replacement for each maximal invalid subpart.
    out.append("\xEF\xBF\xBD");
    i += prefix.need > 0 ? prefix.have : 1;
  }
  return out;
}

std::string OutputSanitizer::sanitize(std::string_view bytes, bool final) {
  std::string emitted = std::move(pending_);
  pending_.clear();
  emitted.reserve(emitted.size() + bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (mode_ == Mode::text && !escape_held_) {
      // Plain text up to the next ESC passes in one piece.
      auto esc = bytes.find('\x1b', i);
      auto end = esc == std::string_view::npos ? bytes.size() : esc;
      emitted.append(bytes.substr(i, end - i));
      i = end;
      if (i == bytes.size()) break;
      escape_held_ = true;
      ++i;
      continue;
    }
    const char c = bytes[i++];
    if (mode_ == Mode::text) {
      escape_held_ = false;
      if (c == 'P' || c == ']' || c == '^' || c == '_') {
        mode_ = c == ']' ? Mode::os_string : Mode::string;
        string_escape_ = false;
        continue;
      }
      emitted.push_back('\x1b');
      if (c == '\x1b') {
        escape_held_ = true;
      } else {
        emitted.push_back(c);
      }
      continue;
    }
    // Inside a control string every byte is dropped, its terminator too.
    if ((string_escape_ && c == '\\') || (mode_ == Mode::os_string && c == '\x07')) {
      mode_ = Mode::text;
      string_escape_ = false;
      continue;
    }
    string_escape_ = c == '\x1b';
  }
  if (!final) {
    auto keep = unfinished_tail(emitted);
    if (keep > 0) {
      pending_.assign(emitted, emitted.size() - keep, keep);
      emitted.resize(emitted.size() - keep);
    }
  }
  if (utf8::valid(emitted)) return emitted;
  return utf8_lossy(emitted);
}

// ---------------------------------------------------------------- reader

namespace {
constexpr std::uint64_t kDrainAfterStop = std::uint64_t{1} << 20;
constexpr int kPollMs = 25;
}  // namespace

std::expected<PtyOutputReader, std::error_code> PtyOutputReader::create(int master, StopFlag stop) {
  int fd = ::fcntl(master, F_DUPFD_CLOEXEC, 3);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  return PtyOutputReader(UniqueFd(fd), std::move(stop));
}

std::expected<std::size_t, std::error_code> PtyOutputReader::read(std::span<char> buffer) {
  if (buffer.empty()) return 0;
  for (;;) {
    const bool stopping = stop_->load(std::memory_order_acquire);
    if (stopping && read_since_stop_ >= kDrainAfterStop) return 0;
    pollfd readable{descriptor_.get(), POLLIN, 0};
    int ready = ::poll(&readable, 1, stopping ? 0 : kPollMs);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::error_code(errno, std::system_category()));
    }
    if (ready == 0) {
      if (stopping) return 0;
      continue;
    }
    auto n = ::read(descriptor_.get(), buffer.data(), buffer.size());
    if (n >= 0) {
      if (stopping) read_since_stop_ += static_cast<std::uint64_t>(n);
      return static_cast<std::size_t>(n);
    }
    if (errno == EIO) return 0;  // the shell's side of the terminal is gone
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
    return std::unexpected(std::error_code(errno, std::system_category()));
  }
}

Result<std::thread> spawn_reader(PtyOutputReader reader, SharedOutput output, StopFlag finished) {
  try {
    return std::thread([reader = std::move(reader), output = std::move(output),
                        finished = std::move(finished)]() mutable {
      char buffer[4096];
      for (;;) {
        auto n = reader.read(buffer);
        if (!n) {
          if (n.error() == std::errc::interrupted) continue;
          if (n.error() == std::errc::resource_unavailable_try_again) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            continue;
          }
          break;
        }
        if (*n == 0) break;
        auto lock = output->lock(kOutputPoisoned);
        if (!lock) break;
        (*lock)->append(std::string_view(buffer, *n));
      }
      // The reader's descriptor closes when the thread's closure goes.
      output.reset();
      if (finished) finished->store(true);
    });
  } catch (const std::system_error&) {
    return fail("terminal_pty_unavailable");
  }
}

// ---------------------------------------------------------------- markers

Status wait_for_terminal_ready(const SharedOutput& output) {
  return wait_for_terminal_ready(output, std::chrono::seconds(2));
}

Status wait_for_terminal_ready(const SharedOutput& output, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) return fail("terminal_launch_failed");
    {
      auto lock = output->lock(kOutputPoisoned);
      if (!lock) return fail(lock.error());
      if ((*lock)->view().find(kReadyMarker) != std::string_view::npos) return ok();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

namespace {

std::string completion_prefix(std::string_view token, std::string_view key) {
  std::string prefix;
  prefix.reserve(32 + token.size() + key.size());
  prefix.push_back(kMarkerStart);
  prefix.append("KELTO_COMMAND:");
  prefix.append(token);
  prefix.push_back(':');
  prefix.append(key);
  prefix.push_back(':');
  return prefix;
}

bool is_unicode_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// Trims Unicode white space at both ends of valid UTF-8.
std::string_view trim_unicode(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    auto cp = utf8::decode(text, start);
    if (!cp || !is_unicode_space(cp->value)) break;
    start += cp->length;
  }
  std::size_t end = start;
  std::size_t last_non_space_end = start;
  while (end < text.size()) {
    auto cp = utf8::decode(text, end);
    if (!cp) break;
    end += cp->length;
    if (!is_unicode_space(cp->value)) last_non_space_end = end;
  }
  return text.substr(start, last_non_space_end - start);
}

std::optional<std::int32_t> parse_status(std::string_view text) {
  if (!utf8::valid(text)) return std::nullopt;
  text = trim_unicode(text);
  if (text.empty()) return std::nullopt;
  if (text.front() == '+') {
    text.remove_prefix(1);
    if (text.empty() || text.front() == '-' || text.front() == '+') return std::nullopt;
  }
  std::int32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<CompletionProbe> find_completion_probe(std::string_view output, std::string_view probe_token,
                                                     std::string_view command_key) {
  auto prefix = completion_prefix(probe_token, command_key);
  std::size_t from = 0;
  for (;;) {
    auto at = output.find(prefix, from);
    if (at == std::string_view::npos) return std::nullopt;
    from = at + 1;
    auto body_start = at + prefix.size();
    auto window = output.substr(body_start, 12);
    auto us = window.find(kMarkerEnd);
    if (us == std::string_view::npos) continue;
    auto status = parse_status(window.substr(0, us));
    if (!status) continue;
    return CompletionProbe{at, body_start + us + 1, *status};
  }
}

std::size_t partial_completion_probe_len(std::string_view output, std::string_view probe_token,
                                         std::string_view command_key) {
  auto prefix = completion_prefix(probe_token, command_key);
  if (auto at = output.rfind(prefix); at != std::string_view::npos) {
    auto rest = output.substr(at + prefix.size());
    bool may_continue = rest.empty();
    if (!may_continue && rest.size() <= 11) {
      auto digits = rest.front() == '-' ? rest.substr(1) : rest;
      bool all_digits = std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
      if (all_digits) {
        if (digits.empty()) {
          may_continue = true;
        } else {
          std::int32_t value = 0;
          auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
          may_continue = ec == std::errc{} && end == rest.data() + rest.size();
        }
      }
    }
    if (may_continue) return output.size() - at;
  }
  for (auto len = std::min(prefix.size() - 1, output.size()); len >= 2; --len) {
    if (output.ends_with(std::string_view(prefix).substr(0, len))) return len;
  }
  return !output.empty() && output.back() == kMarkerStart ? 1 : 0;
}

bool strip_echoed_probe_wrapper(std::string& output, std::string_view probe_token) {
  std::string needle = "KELTO_COMMAND:";
  needle.append(probe_token);
  auto at = output.find(needle);
  if (at == std::string::npos) return false;
  std::string_view text(output);
  // The nearest "__kelto_exit" that ends at or before the needle.
  constexpr std::string_view kExit = "__kelto_exit";
  if (at < kExit.size()) return false;
  auto exit_at = text.rfind(kExit, at - kExit.size());
  if (exit_at == std::string_view::npos) return false;
  std::size_t start = 0;
  constexpr std::string_view kPayload = "__kelto_command_payload=''";
  constexpr std::string_view kEval = "eval '";
  if (exit_at >= kPayload.size()) {
    if (auto p = text.rfind(kPayload, exit_at - kPayload.size()); p != std::string_view::npos) {
      // The payload form's first line empties the prompt before it names
      // the payload: that echo is part of the wrapper too.
      constexpr std::string_view kPromptReset = "PS1=''; ";
      start = p >= kPromptReset.size() && text.substr(p - kPromptReset.size(), kPromptReset.size()) == kPromptReset
                  ? p - kPromptReset.size()
                  : p;
    } else if (exit_at >= kEval.size()) {
      if (auto e = text.rfind(kEval, exit_at - kEval.size()); e != std::string_view::npos) start = e;
    }
  } else if (exit_at >= kEval.size()) {
    if (auto e = text.rfind(kEval, exit_at - kEval.size()); e != std::string_view::npos) start = e;
  }
  auto line_end = text.find('\n', at);
  if (line_end == std::string_view::npos) return false;
  output.erase(start, line_end + 1 - start);
  return true;
}

}  // namespace kelto::terminal
