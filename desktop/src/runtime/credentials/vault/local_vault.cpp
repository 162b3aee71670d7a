#include "runtime/credentials/vault/local_vault.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "kelto_core/secret.hpp"
#include "kelto_core/unique_fd.hpp"
#include "kelto_platform/socket_io.hpp"
#include "kelto_platform/url.hpp"

namespace kelto::credentials::vault {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kEndpointInvalid = "credential_vault_endpoint_invalid";
constexpr std::string_view kRequestInvalid = "credential_vault_request_invalid";
constexpr std::string_view kUnavailable = "credential_vault_unavailable";
constexpr std::string_view kOutcomeUnknown = "credential_vault_outcome_unknown";
// Most answers fit; larger ones grow through append_wiped.
constexpr std::size_t kInitialAnswerBytes = 16384;

bool visible_ascii(std::string_view text) {
  const char* p = text.data();
  const char* end = p + text.size();
  for (; p != end; ++p) {
    const auto byte = static_cast<unsigned char>(*p);
    if (byte < 0x21 || byte > 0x7E) return false;
  }
  return true;
}

// A text that is wiped, over its whole capacity, when released.
struct WipedText {
  std::string text;
  WipedText() = default;
  WipedText(const WipedText&) = delete;
  WipedText& operator=(const WipedText&) = delete;
  ~WipedText() { secure_wipe(text); }
};

int poll_ms(Clock::time_point until) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

bool set_timeout(int fd, int option, std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  return ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

// Connects within the time-out. A blocking connect keeps the loopback
// handshake inline (a non-blocking one waits for a second wake-up); Linux
// bounds it by the socket's send time-out.
Result<UniqueFd> connect_to(const LoopbackAddress& address, std::chrono::milliseconds timeout) {
  UniqueFd fd(::socket(address.ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd || !set_timeout(fd.get(), SO_SNDTIMEO, timeout)) return fail(kUnavailable);
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (address.ipv6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(address.port);
    a->sin6_addr = in6addr_loopback;
    length = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&storage);
    a->sin_family = AF_INET;
    a->sin_port = htons(address.port);
    a->sin_addr.s_addr = htonl(address.ipv4);
    length = sizeof *a;
  }
  const auto until = Clock::now() + timeout;
  while (::connect(fd.get(), reinterpret_cast<sockaddr*>(&storage), length) != 0) {
    // An interrupted connect goes on in the background: wait for it.
    if (errno != EINTR) return fail(kUnavailable);
    pollfd p{fd.get(), POLLOUT, 0};
    if (::poll(&p, 1, poll_ms(until)) <= 0) return fail(kUnavailable);
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) return fail(kUnavailable);
    break;
  }
  return fd;
}

// Appends to a buffer that holds secrets: when it must grow, the bytes move
// to a larger buffer and the old one is wiped, so no copy is left behind.
void append_wiped(std::string& buffer, std::string_view bytes) {
  if (buffer.size() + bytes.size() > buffer.capacity()) {
    std::string larger;
    larger.reserve(std::max(buffer.capacity() * 2, buffer.size() + bytes.size()));
    larger.append(buffer);
    secure_wipe(buffer);
    buffer = std::move(larger);
  }
  buffer.append(bytes);
}

// Collects the answer until the store closes the connection.
Status receive(int fd, Clock::time_point deadline, std::string& answer) {
  std::array<char, 8192> buffer{};
  struct Zeroed {
    std::array<char, 8192>& b;
    ~Zeroed() { secure_wipe(b.data(), b.size()); }
  } zeroed{buffer};
  for (;;) {
    if (Clock::now() >= deadline) return fail(kOutcomeUnknown);
    // What has arrived is taken at once; otherwise the wait is bounded by
    // the deadline (and a read by the socket's own read time-out).
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, poll_ms(deadline)) < 0 && errno != EINTR) return fail(kOutcomeUnknown);
        continue;
      }
      if (errno == EINTR) continue;
      return fail(kOutcomeUnknown);
    }
    if (n == 0) return ok();
    if (answer.size() + static_cast<std::size_t>(n) > kMaxAnswerBytes) return fail("credential_vault_response_invalid");
    append_wiped(answer, std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
}

}  // namespace

std::string LoopbackAddress::text() const {
  url::Host host;
  if (ipv6) {
    host.kind = url::Host::Kind::ipv6;
    host.ipv6[7] = 1;
  } else {
    host.kind = url::Host::Kind::ipv4;
    host.ipv4 = ipv4;
  }
  return url::serialize_host(host) + ":" + std::to_string(port);
}

Result<LoopbackAddress> accept_endpoint(std::string_view endpoint) {
  auto parsed = url::parse(endpoint);
  if (!parsed || parsed->scheme != "http" || !parsed->has_authority) return fail(kEndpointInvalid);
  auto host = url::parse_host(parsed->host);
  if (!host) return fail(kEndpointInvalid);
  LoopbackAddress address;
  if (host->kind == url::Host::Kind::ipv4 && (host->ipv4 >> 24) == 127) {
    address.ipv4 = host->ipv4;
  } else if (host->kind == url::Host::Kind::ipv6 && host->ipv6 == std::array<std::uint16_t, 8>{0, 0, 0, 0, 0, 0, 0, 1}) {
    address.ipv6 = true;
  } else {
    return fail(kEndpointInvalid);
  }
  if (parsed->path != "/" || parsed->query || parsed->fragment || parsed->has_credentials()) {
    return fail(kEndpointInvalid);
  }
  if (!parsed->port || *parsed->port == 0) return fail(kEndpointInvalid);
  address.port = *parsed->port;
  return address;
}

Result<LocalVault> LocalVault::from_endpoint(std::string_view endpoint, const ExchangeLimits& limits) {
  auto address = accept_endpoint(endpoint);
  if (!address) return std::unexpected(std::move(address).error());
  return LocalVault(*address, limits);
}

Status validate_request(std::string_view method, std::string_view path, std::string_view token,
                        std::string_view body) {
  if (method != "GET" && method != "POST" && method != "LIST" && method != "DELETE") return fail(kRequestInvalid);
  if (path.size() < 4 || !path.starts_with("/v1/") || !visible_ascii(path)) return fail(kRequestInvalid);
  if (token.empty() || token.size() > kMaxTokenBytes || !visible_ascii(token)) return fail(kRequestInvalid);
  if (body.size() > kMaxBodyBytes) return fail("credential_record_too_large");
  return ok();
}

std::string request_head(const LoopbackAddress& address, std::string_view method, std::string_view path,
                         std::string_view token, std::size_t body_size) {
  const std::string host = address.text();
  const std::string length = std::to_string(body_size);
  std::string head;
  head.reserve(method.size() + path.size() + token.size() + host.size() + 128);
  head.append(method).append(" ").append(path).append(" HTTP/1.0\r\n");
  head.append("Host: ").append(host).append("\r\n");
  head.append("X-Vault-Token: ").append(token).append("\r\n");
  head.append("Content-Type: application/json\r\n");
  head.append("Content-Length: ").append(length).append("\r\n");
  head.append("Connection: close\r\n\r\n");
  return head;
}

Result<bool> LocalVault::call(std::string_view token, std::string_view method, std::string_view path,
                              std::string_view body, NotFound not_found, const AnswerReader& read) const {
  KELTO_TRY_STATUS(validate_request(method, path, token, body));
  const auto deadline = Clock::now() + limits_.deadline;
  auto fd = connect_to(address_, limits_.connect_timeout);
  if (!fd) return std::unexpected(std::move(fd).error());
  if (!set_timeout(fd->get(), SO_RCVTIMEO, limits_.read_timeout) ||
      !set_timeout(fd->get(), SO_SNDTIMEO, limits_.write_timeout)) {
    return fail(kUnavailable);
  }
  WipedText head;
  head.text = request_head(address_, method, path, token, body.size());
  if (!platform::send_all(fd->get(), head.text) || !platform::send_all(fd->get(), body)) {
    return fail(kOutcomeUnknown);
  }
  WipedText answer;
  answer.text.reserve(kInitialAnswerBytes);
  KELTO_TRY_STATUS(receive(fd->get(), deadline, answer.text));
  fd->reset();
  return decode_response_inner(answer.text, read, not_found);
}

Result<bool> LocalVault::request_inner(std::string_view token, std::string_view method, std::string_view path,
                                       std::string_view body, NotFound not_found) const {
  return call(token, method, path, body, not_found, [](json::Value&) { return ok(); });
}

}  // namespace kelto::credentials::vault
