#include "runtime/lifetime/gateway_listener/request_framing.hpp"

// GCC 12 takes Boost's optional inside Beast's parser for uninitialised once
// it is inlined here (a known false alarm); the warning stays off for this file.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <limits>
#include <optional>
#include <utility>

#include "kelto_core/env.hpp"
#include "kelto_core/text.hpp"

namespace kelto::gateway_listener::transport {
namespace {

namespace http = boost::beast::http;

// A body that is counted and dropped: the relay forwards the raw bytes
// itself, the parser only finds where each request ends.
struct DiscardBody {
  struct value_type {};
  struct reader {
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type&) {}
    void init(const boost::optional<std::uint64_t>&, boost::system::error_code& ec) { ec = {}; }
    template <class Buffers>
    std::size_t put(const Buffers& buffers, boost::system::error_code& ec) {
      ec = {};
      return boost::asio::buffer_size(buffers);
    }
    void finish(boost::system::error_code& ec) { ec = {}; }
  };
};

using Parser = http::request_parser<DiscardBody>;

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && text::starts_with_ignoring_ascii_case(a, b);
}

std::string trim(std::string_view text) {
  if (auto trimmed = trim_unicode_whitespace(text)) return *trimmed;
  const auto first = text.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\v\f");
  return std::string(text.substr(first, last - first + 1));
}

bool has_item(std::string_view value, std::string_view wanted) {
  while (true) {
    const auto comma = value.find(',');
    if (equals_ignoring_case(trim(value.substr(0, comma)), wanted)) return true;
    if (comma == std::string_view::npos) return false;
    value.remove_prefix(comma + 1);
  }
}

}  // namespace

HeadKind classify_head(std::string_view head) {
  bool upgrade = false;
  bool connection_upgrade = false;
  while (!head.empty()) {
    const auto end = head.find("\r\n");
    const auto line = head.substr(0, end);
    head.remove_prefix(end == std::string_view::npos ? head.size() : end + 2);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const auto name = line.substr(0, colon);
    const auto value = line.substr(colon + 1);
    if (equals_ignoring_case(name, "upgrade") && has_item(value, "websocket")) upgrade = true;
    if (equals_ignoring_case(name, "connection") && has_item(value, "upgrade")) {
      connection_upgrade = true;
    }
  }
  return upgrade && connection_upgrade ? HeadKind::websocket : HeadKind::plain;
}

struct RequestFramer::Impl {
  std::string buffer;
  std::optional<Parser> body;  // set while a request's body is passed through
  // The parser took nothing of the buffer last time. Once it has seen the
  // last chunk of a chunked body it must be shown at least five bytes again
  // (it asserts so); anything shorter cannot end the body, so it waits.
  bool stalled = false;

  Verdict next(std::string& forward) {
    while (true) {
      if (!body) {
        const auto end = buffer.find("\r\n\r\n");
        if (end == std::string::npos || end + 4 > kMaxHeadBytes) {
          return buffer.size() >= kMaxHeadBytes ? Verdict::failed : Verdict::need_more;
        }
        const auto head = std::string_view(buffer).substr(0, end + 4);
        if (classify_head(head) == HeadKind::websocket) return Verdict::websocket;
        body.emplace();
        body->header_limit(static_cast<std::uint32_t>(kMaxHeadBytes));
        // Bodies are only passed through, so any length is fine. (An empty
        // limit would be read as a limit of nothing by this Boost release.)
        body->body_limit(std::numeric_limits<std::uint64_t>::max());
        boost::system::error_code ec;
        const auto used = body->put(boost::asio::buffer(head.data(), head.size()), ec);
        if (ec || used != head.size() || !body->is_header_done()) return Verdict::failed;
        forward.append(head);
        buffer.erase(0, head.size());
        if (body->is_done()) body.reset();
        continue;
      }
      if (buffer.empty()) return Verdict::need_more;
      if (stalled && body->chunked() && buffer.size() < 5) return Verdict::need_more;
      boost::system::error_code ec;
      const auto used = body->put(boost::asio::buffer(buffer.data(), buffer.size()), ec);
      if (ec && ec != http::error::need_more) return Verdict::failed;
      forward.append(buffer, 0, used);
      buffer.erase(0, used);
      stalled = used == 0;
      if (body->is_done()) {
        body.reset();
        stalled = false;
        continue;
      }
      if (used == 0) return Verdict::need_more;
    }
  }
};

RequestFramer::RequestFramer() : impl_(std::make_unique<Impl>()) {}
RequestFramer::RequestFramer(RequestFramer&&) noexcept = default;
RequestFramer& RequestFramer::operator=(RequestFramer&&) noexcept = default;
RequestFramer::~RequestFramer() = default;

void RequestFramer::append(std::string_view bytes) { impl_->buffer.append(bytes); }

RequestFramer::Verdict RequestFramer::next(std::string& forward) {
  try {
    return impl_->next(forward);
  } catch (const std::exception&) {
    return Verdict::failed;
  }
}

bool RequestFramer::head_in_progress() const noexcept {
  return !impl_->body && !impl_->buffer.empty();
}

std::string RequestFramer::take_buffer() { return std::exchange(impl_->buffer, {}); }

}  // namespace kelto::gateway_listener::transport
