#include "launch/source_runtime.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <thread>
#include <vector>

#include "kelto_core/secret.hpp"
#include "kelto_core/unique_fd.hpp"
#include "kelto_platform/socket_io.hpp"

namespace kelto::source_runtime {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::string_view kIdentityMarker = "\"status\":\"current_session\"";

// Connects with a deadline; a blocking socket afterwards.
UniqueFd connect_with_timeout(const sockaddr* address, socklen_t length,
                              std::chrono::milliseconds timeout) {
  UniqueFd fd(::socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return {};
  if (::connect(fd.get(), address, length) != 0) {
    if (errno != EINPROGRESS) return {};
    pollfd p{fd.get(), POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return {};
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) return {};
  }
  int flags = ::fcntl(fd.get(), F_GETFL);
  ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

sockaddr_in loopback4(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// One attempt of the front-end identity probe.
bool probe_frontend_once(std::string_view token, std::uint16_t port) {
  auto address = loopback4(port);
  auto fd = connect_with_timeout(reinterpret_cast<sockaddr*>(&address), sizeof address, 500ms);
  if (!fd) return false;
  timeval tv{0, 500000};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  std::string request = "GET /.well-known/kelto-source-identity HTTP/1.1\r\nHost: 127.0.0.1:5173\r\n"
                        "Accept: application/json\r\nConnection: close\r\nX-Kelto-Source-Session: ";
  request.append(token);
  request += "\r\n\r\n";
  bool written = platform::send_all(fd.get(), request);
  secure_wipe(request);
  if (!written) return false;
  std::string answer;
  char buffer[1024];
  while (answer.size() < 4096) {
    ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
    if (n == 0) break;
    if (n < 0) {
      // A read time-out ends reading with what has arrived; anything else
      // ends the attempt.
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      return false;
    }
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  if (answer.size() < 4) return false;
  auto end = answer.find("\r\n\r\n");
  if (end == std::string::npos || !answer.starts_with("HTTP/1.1 200 ")) return false;
  std::string_view body = std::string_view(answer).substr(end + 4);
  return body.size() >= kIdentityMarker.size() && body.find(kIdentityMarker) != std::string_view::npos;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool loopback_address(const sockaddr* address) {
  if (address->sa_family == AF_INET) {
    auto ip = ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr);
    return (ip >> 24) == 127;
  }
  if (address->sa_family == AF_INET6) {
    const auto* six = reinterpret_cast<const sockaddr_in6*>(address);
    return IN6_IS_ADDR_LOOPBACK(&six->sin6_addr);
  }
  return false;
}

// The addresses to probe: a numeric host as it is; a name resolved, keeping
// its loopback addresses only, so the probe never reaches off this machine.
std::vector<sockaddr_storage> probe_targets(const BackendAddress& backend) {
  std::vector<sockaddr_storage> targets;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::string port = std::to_string(backend.port);
  if (::getaddrinfo(backend.host.c_str(), port.c_str(), &hints, &found) != 0) return targets;
  for (auto* entry = found; entry != nullptr; entry = entry->ai_next) {
    if (!loopback_address(entry->ai_addr)) continue;
    sockaddr_storage storage{};
    std::memcpy(&storage, entry->ai_addr, entry->ai_addrlen);
    targets.push_back(storage);
  }
  ::freeaddrinfo(found);
  return targets;
}

}  // namespace

Result<std::filesystem::path> source_runtime_data_root_from_values(
    std::optional<std::string_view> kelto_home, std::optional<std::string_view> kelto_data_root,
    std::optional<std::string_view> home) {
  auto present = [](std::optional<std::string_view> v) { return v && !v->empty(); };
  if (present(kelto_home)) return std::filesystem::path(std::string(*kelto_home));
  if (present(kelto_data_root)) return std::filesystem::path(std::string(*kelto_data_root));
  if (present(home)) return std::filesystem::path(std::string(*home)) / ".kelto-dev";
  return fail("source_runtime_data_root_unavailable");
}

bool source_frontend_is_ready(const SharedEnvironment& env, std::uint16_t port) {
  auto token = env.trimmed("KELTO_SOURCE_FRONTEND_SESSION_TOKEN");
  if (!token) return false;
  SecretString secret = SecretString::take(*token);
  auto deadline = Clock::now() + 5s;
  for (;;) {
    if (probe_frontend_once(secret.reveal(), port)) return true;
    auto now = Clock::now();
    if (now >= deadline) return false;
    std::this_thread::sleep_for(std::min<Clock::duration>(50ms, deadline - now));
  }
}

std::optional<StartupDirective> source_desktop_startup_directive(
    std::string_view bundle_identifier, std::string_view development_bundle_identifier,
    bool frontend_ready, SourceDesktopInstanceState& state, const SharedEnvironment& env) {
  auto trimmed = trim_unicode_whitespace(bundle_identifier);
  if (!trimmed || *trimmed != development_bundle_identifier) return std::nullopt;
  if (!frontend_ready) return StartupDirective{"source_frontend_session_unavailable", 1};
  auto lock = runtime::controller::SourceDesktopInstanceLock::acquire(env.snapshot());
  if (!lock) return StartupDirective{lock.error().code(), 1};
  auto slot = state.lock.lock("source_desktop_instance_lock_unavailable");
  if (!slot) return StartupDirective{"source_desktop_instance_lock_unavailable", 1};
  **slot = std::move(*lock);
  return std::nullopt;
}

Result<BackendAddress> backend_address(std::string_view url) {
  auto invalid = [] { return fail("runtime_backend_endpoint_invalid"); };
  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return invalid();
  std::string scheme(url.substr(0, colon));
  for (auto& c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return invalid();
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  std::string_view rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return invalid();
  rest.remove_prefix(2);
  auto authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  BackendAddress address;
  std::string_view port_text;
  bool has_port = false;
  if (authority.starts_with("[")) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return invalid();
    address.host = std::string(authority.substr(1, close - 1));
    address.ipv6 = true;
    auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return invalid();
      port_text = after.substr(1);
      has_port = true;
    }
  } else {
    auto port_colon = authority.rfind(':');
    if (port_colon != std::string_view::npos) {
      port_text = authority.substr(port_colon + 1);
      authority = authority.substr(0, port_colon);
      has_port = true;
    }
    address.host = std::string(authority);
    for (auto& c : address.host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (address.host.empty()) return invalid();
  if (has_port && !port_text.empty()) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    if (ec != std::errc() || end != port_text.data() + port_text.size() || value > 65535) return invalid();
    address.port = static_cast<std::uint16_t>(value);
    // The URL standard drops a port equal to the scheme's default; a probe
    // at that port is the same either way.
  } else {
    auto port = default_port(scheme);
    if (!port) return invalid();
    address.port = *port;
  }
  return address;
}

Status wait_for_runtime_backend(runtime::controller::RuntimeController& controller,
                                std::chrono::milliseconds timeout, const SharedEnvironment& env,
                                launch::StartupDiagnostics* diagnostics, std::stop_token stop) {
  auto url = env.trimmed("KELTO_BACKEND_URL");
  if (!url) url = env.trimmed("VITE_KELTO_BACKEND_URL");
  if (!url) return fail("runtime_backend_endpoint_missing");
  auto backend = KELTO_TRY(backend_address(*url));
  std::vector<sockaddr_storage> targets;
  auto deadline = Clock::now() + timeout;
  for (;;) {
    if (stop.stop_requested()) return fail("runtime_start_cancelled");
    auto exited = KELTO_TRY(controller.poll());
    if (exited) {
      if (diagnostics != nullptr && diagnostics->installed()) {
        std::optional<int> code;
        if (WIFEXITED(*exited)) code = WEXITSTATUS(*exited);
        (void)diagnostics->write_with_exit("native_startup_receipt", "child_exited",
                                           "runtime_child_exited_before_backend_ready",
                                           code ? code : std::optional<int>(*exited));
      }
      return fail("runtime_child_exited_before_backend_ready");
    }
    // A name that did not resolve (yet) is tried again on the next turn.
    if (targets.empty()) targets = probe_targets(backend);
    for (const auto& target : targets) {
      socklen_t length = target.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
      if (connect_with_timeout(reinterpret_cast<const sockaddr*>(&target), length, 250ms)) return ok();
    }
    if (Clock::now() >= deadline) return fail("runtime_backend_ready_timeout");
    std::this_thread::sleep_for(100ms);
  }
}

}  // namespace kelto::source_runtime
