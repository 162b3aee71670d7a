#include "http_framing.hpp"

// GCC 12 takes Boost's optional inside Beast's parser for uninitialised once
// it is inlined here (a known false alarm); the warning stays off for this file.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "kelto_core/secret.hpp"

namespace kelto::standin {

namespace {

namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kHeadLimit = 16384;
constexpr std::size_t kBodyLimit = 1 << 20;

std::string_view reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 412: return "Precondition Failed";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

}  // namespace

std::optional<Request> read_request(int fd, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  http::request_parser<http::string_body> parser;
  parser.header_limit(kHeadLimit);
  parser.body_limit(kBodyLimit);
  parser.eager(true);
  std::string pending;
  char buffer[8192];
  while (!parser.is_done()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    pending.append(buffer, static_cast<std::size_t>(n));
    while (!pending.empty() && !parser.is_done()) {
      boost::beast::error_code ec;
      const std::size_t used = parser.put(boost::asio::buffer(pending.data(), pending.size()), ec);
      if (ec == http::error::need_more) {
        pending.erase(0, used);
        break;
      }
      if (ec) return std::nullopt;
      pending.erase(0, used);
    }
  }
  secure_wipe(buffer, sizeof buffer);
  auto message = parser.release();
  Request request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  request.version = message.version() == 10 ? 10 : 11;
  if (auto it = message.find("X-Vault-Token"); it != message.end()) request.token = std::string(it->value());
  if (auto it = message.find("X-Vault-Wrap-TTL"); it != message.end()) request.wrap_ttl = std::string(it->value());
  request.body = std::move(message.body());
  return request;
}

std::string serialize_response(int version, const Response& response) {
  std::string out = version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  out.append(std::to_string(response.status)).append(" ").append(reason_phrase(response.status)).append("\r\n");
  if (response.status != 204) {
    out.append("Content-Type: application/json\r\n");
    out.append("Content-Length: ").append(std::to_string(response.body.size())).append("\r\n");
  }
  out.append("Connection: close\r\n\r\n");
  if (response.status != 204) out.append(response.body);
  return out;
}

}  // namespace kelto::standin
