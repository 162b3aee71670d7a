// kelto-secret-store-standin: a loopback stand-in for the local secret store,
// for tests and benchmarks only. It keeps everything in memory and answers
// the part of the store's HTTP API that the desktop's client sends: the
// wrapping lookup and single-use unwrap, the token's lookup, renewal and
// revocation, token creation for the session role with a wrapped answer,
// the versioned key-value mount "kelto-credentials-v1" (data, metadata,
// listing, destruction) and per-token storage. Hooks behind the root token,
// under /v1/standin/, mint grants with chosen properties, change a token's
// policies, give the next matching request a fault, seed keys and versions
// and show the request log.
//
//   kelto-secret-store-standin --listen 127.0.0.1:PORT
//       [--root-token-file PATH | --root-token-handoff NAME]
//
// PORT 0 lets the system choose. Once listening it prints
// "listening on http://127.0.0.1:N". The root token comes from a file of
// mode 0600 owned by the user, or from the managed services' stdin hand-off
// (KELTO_SECRET_HANDOFF=stdin-json-v1: one JSON object on standard input)
// under NAME (default KELTO_SECRET_STORE_ROOT_TOKEN). Every connection
// carries one request and one answer and is closed after it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "http_framing.hpp"
#include "kelto_core/files.hpp"
#include "kelto_core/json.hpp"
#include "kelto_core/secret.hpp"
#include "kelto_core/unique_fd.hpp"
#include "kelto_platform/socket_io.hpp"
#include "store.hpp"

namespace {

using kelto::standin::Request;
using kelto::standin::Response;

constexpr int kMaxConnections = 64;
std::atomic<int> g_connections{0};

int usage() {
  std::fprintf(stderr,
               "usage: kelto-secret-store-standin --listen 127.0.0.1:PORT "
               "[--root-token-file PATH | --root-token-handoff NAME]\n");
  return 2;
}

std::string trim_line_end(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

std::optional<std::string> token_from_file(const char* path) {
  struct stat st {};
  if (::lstat(path, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 0077) != 0) {
    std::fprintf(stderr, "the root token file must be a regular file of mode 0600 owned by this user\n");
    return std::nullopt;
  }
  auto text = kelto::files::read_bounded(path, 4096);
  if (!text) return std::nullopt;
  return trim_line_end(std::move(*text));
}

std::optional<std::string> token_from_handoff(std::string_view name) {
  const char* format = std::getenv("KELTO_SECRET_HANDOFF");
  if (format == nullptr || std::string_view(format) != "stdin-json-v1") {
    std::fprintf(stderr, "no secret hand-off was announced\n");
    return std::nullopt;
  }
  std::string input;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    input.append(buffer, static_cast<std::size_t>(n));
    if (input.size() > (1 << 20)) break;
  }
  kelto::secure_wipe(buffer, sizeof buffer);
  auto parsed = kelto::json::parse(input);
  kelto::secure_wipe(input);
  if (!parsed || !parsed->is_object()) {
    std::fprintf(stderr, "the secret hand-off is not a JSON object\n");
    return std::nullopt;
  }
  std::optional<std::string> token;
  if (const auto* value = parsed->find(name); value != nullptr && value->is_string()) token = value->as_string();
  parsed->wipe();
  if (!token) std::fprintf(stderr, "the secret hand-off holds no root token\n");
  return token;
}

void serve(kelto::UniqueFd connection, kelto::standin::Store& store) {
  auto request = kelto::standin::read_request(connection.get(), std::chrono::seconds(10));
  if (!request) return;
  const Response response = store.handle(*request);
  kelto::secure_wipe(request->token);
  kelto::secure_wipe(request->body);
  switch (response.delivery) {
    case Response::Delivery::answer: {
      std::string bytes = kelto::standin::serialize_response(request->version, response);
      (void)kelto::platform::send_all(connection.get(), bytes);
      kelto::secure_wipe(bytes);
      ::shutdown(connection.get(), SHUT_WR);
      // Drain what the client still sends so closing does not reset the
      // answer away.
      char drain[1024];
      timeval tv{1, 0};
      ::setsockopt(connection.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      while (::recv(connection.get(), drain, sizeof drain, 0) > 0) {
      }
      return;
    }
    case Response::Delivery::silence: {
      // Until the client gives up (or a minute passes).
      char drain[1024];
      timeval tv{60, 0};
      ::setsockopt(connection.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      while (::recv(connection.get(), drain, sizeof drain, 0) > 0) {
      }
      return;
    }
    case Response::Delivery::close: return;
    case Response::Delivery::reply_lost: {
      linger reset{1, 0};
      ::setsockopt(connection.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      return;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> listen;
  const char* token_file = nullptr;
  std::string handoff_name = "KELTO_SECRET_STORE_ROOT_TOKEN";
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--listen" && i + 1 < argc) {
      listen = argv[++i];
    } else if (arg == "--root-token-file" && i + 1 < argc) {
      token_file = argv[++i];
    } else if (arg == "--root-token-handoff" && i + 1 < argc) {
      handoff_name = argv[++i];
    } else {
      return usage();
    }
  }
  if (!listen || !listen->starts_with("127.0.0.1:")) return usage();
  char* end = nullptr;
  const long port = std::strtol(listen->c_str() + 10, &end, 10);
  if (end == nullptr || *end != '\0' || port < 0 || port > 65535) return usage();
  auto root = token_file != nullptr ? token_from_file(token_file) : token_from_handoff(handoff_name);
  if (!root || root->empty()) return 3;

  ::signal(SIGPIPE, SIG_IGN);
  kelto::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int one = 1;
  ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!listener || ::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), 128) != 0) {
    std::fprintf(stderr, "cannot listen: %s\n", std::strerror(errno));
    return 4;
  }
  socklen_t length = sizeof address;
  ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length);

  kelto::standin::Store store(std::move(*root));
  std::printf("listening on http://127.0.0.1:%u\n", static_cast<unsigned>(ntohs(address.sin_port)));
  std::fflush(stdout);

  for (;;) {
    kelto::UniqueFd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection) continue;
    if (g_connections.load() >= kMaxConnections) continue;  // closed unanswered
    g_connections.fetch_add(1);
    try {
      std::thread([fd = connection.release(), &store] {
        serve(kelto::UniqueFd(fd), store);
        g_connections.fetch_sub(1);
      }).detach();
    } catch (const std::system_error&) {
      g_connections.fetch_sub(1);
    }
  }
}
