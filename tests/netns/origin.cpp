// The far side of the end-to-end network: one process, started alone in the
// origins' network namespace, that serves what a command's traffic ends at.
//
//   kelto-netns-origin --cert LEAF.pem --key LEAF.key --log FILE
//
// It listens on every address of its namespace (dual stack) on fixed ports,
// since nothing else lives there: 80 plain HTTP, 443 HTTPS, 3128 an HTTP
// proxy (forward and CONNECT), 1080 a SOCKS5 proxy without authentication.
// It prints "ready" once all four listen and then serves until killed. Each
// request and each proxied connection appends one line to the log, so a test
// can tell which way its bytes went and that a refused one never arrived.
//
// The origins answer these paths (every answer closes the connection):
//   /bytes/N  N bytes of body
//   /echo     the request head and body as they arrived
//   /drip     a long body sent one byte per 10 ms, for live connections
//   /auth-digest  the SHA-256 (hex) of the Authorization value that arrived,
//             which shows what was injected without reflecting it
//   anything  "origin <scheme> <path>\n"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

std::mutex log_mutex;
FILE* log_file = nullptr;

void log_line(const std::string& line) {
  std::lock_guard lock(log_mutex);
  std::fprintf(log_file, "%s\n", line.c_str());
  std::fflush(log_file);
}

int listen_on(std::uint16_t port) {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int no = 0, yes = 1;
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_any;
  a.sin6_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 256) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A byte stream over a socket, with or without TLS.
struct Stream {
  int fd = -1;
  SSL* ssl = nullptr;

  long read(char* p, std::size_t n) const {
    if (ssl) {
      int r = SSL_read(ssl, p, static_cast<int>(std::min<std::size_t>(n, 1 << 30)));
      return r > 0 ? r : 0;
    }
    for (;;) {
      ssize_t r = ::recv(fd, p, n, 0);
      if (r < 0 && errno == EINTR) continue;
      return r > 0 ? static_cast<long>(r) : 0;
    }
  }
  bool write(std::string_view bytes) const {
    while (!bytes.empty()) {
      long w;
      if (ssl) {
        w = SSL_write(ssl, bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 30)));
      } else {
        w = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
      }
      if (w <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(w));
    }
    return true;
  }
};

// Reads up to the end of the head; `rest` keeps what came after it.
std::optional<std::string> read_head(const Stream& s, std::string& rest) {
  std::string buffer;
  char chunk[4096];
  while (buffer.size() < 65536) {
    long n = s.read(chunk, sizeof chunk);
    if (n <= 0) return std::nullopt;
    buffer.append(chunk, static_cast<std::size_t>(n));
    auto end = buffer.find("\r\n\r\n");
    if (end != std::string::npos) {
      rest = buffer.substr(end + 4);
      buffer.resize(end + 4);
      return buffer;
    }
  }
  return std::nullopt;
}

std::string header_value(std::string_view head, std::string_view name) {
  std::size_t pos = head.find("\r\n");
  while (pos != std::string_view::npos && pos + 2 < head.size()) {
    auto line_end = head.find("\r\n", pos + 2);
    auto line = head.substr(pos + 2, line_end - pos - 2);
    auto colon = line.find(':');
    if (colon != std::string_view::npos && colon == name.size() &&
        std::equal(name.begin(), name.end(), line.begin(),
                   [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
      auto value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      return std::string(value);
    }
    pos = line_end;
  }
  return {};
}

struct RequestLine {
  std::string method, target;
};

std::optional<RequestLine> request_line(std::string_view head) {
  auto end = head.find("\r\n");
  auto line = head.substr(0, end);
  auto a = line.find(' ');
  auto b = line.rfind(' ');
  if (a == std::string_view::npos || b == a) return std::nullopt;
  return RequestLine{std::string(line.substr(0, a)), std::string(line.substr(a + 1, b - a - 1))};
}

std::string response_head(std::size_t length) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(length) +
         "\r\nConnection: close\r\n\r\n";
}

void serve_origin(const Stream& s, const char* scheme) {
  std::string rest;
  auto head = read_head(s, rest);
  if (!head) return;
  auto line = request_line(*head);
  if (!line) return;
  log_line(std::string(scheme) + " " + line->method + " " + line->target + " host=" + header_value(*head, "Host"));
  const std::string& path = line->target;
  if (path.starts_with("/bytes/")) {
    std::uint64_t n = 0;
    std::from_chars(path.data() + 7, path.data() + path.size(), n);
    if (!s.write(response_head(n))) return;
    static const std::string block(1 << 20, 'k');
    while (n > 0) {
      auto part = std::min<std::uint64_t>(n, block.size());
      if (!s.write(std::string_view(block).substr(0, part))) return;
      n -= part;
    }
  } else if (path == "/echo") {
    std::size_t length = 0;
    auto declared = header_value(*head, "Content-Length");
    std::from_chars(declared.data(), declared.data() + declared.size(), length);
    length = std::min<std::size_t>(length, 1 << 20);
    char chunk[4096];
    while (rest.size() < length) {
      long n = s.read(chunk, sizeof chunk);
      if (n <= 0) break;
      rest.append(chunk, static_cast<std::size_t>(n));
    }
    std::string body = *head + rest.substr(0, length);
    (void)(s.write(response_head(body.size())) && s.write(body));
  } else if (path == "/auth-digest") {
    const std::string value = header_value(*head, "Authorization");
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(value.data()), value.size(), digest);
    std::string body;
    for (unsigned char byte : digest) {
      body.push_back("0123456789abcdef"[byte >> 4]);
      body.push_back("0123456789abcdef"[byte & 15]);
    }
    (void)(s.write(response_head(body.size())) && s.write(body));
  } else if (path == "/drip") {
    if (!s.write(response_head(6000))) return;
    for (int i = 0; i < 6000; ++i) {
      if (!s.write("d")) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  } else {
    std::string body = std::string("origin ") + scheme + " " + path + "\n";
    (void)(s.write(response_head(body.size())) && s.write(body));
  }
}

// Connects to host:port by the names of this namespace (the shared hosts
// file); -1 when nothing answers.
int connect_to(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return -1;
  int fd = -1;
  for (auto* a = found; a && fd < 0; a = a->ai_next) {
    fd = ::socket(a->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(found);
  return fd;
}

// Copies both ways until both directions have ended.
void relay(int a, int b) {
  bool a_open = true, b_open = true;
  std::vector<char> buffer(1 << 18);
  while (a_open || b_open) {
    pollfd fds[2] = {{a, static_cast<short>(a_open ? POLLIN : 0), 0}, {b, static_cast<short>(b_open ? POLLIN : 0), 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < 2; ++i) {
      bool& open = i == 0 ? a_open : b_open;
      int from = i == 0 ? a : b, to = i == 0 ? b : a;
      if (!open || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::recv(from, buffer.data(), buffer.size(), 0);
      if (n <= 0 || !Stream{to, nullptr}.write({buffer.data(), static_cast<std::size_t>(n)})) {
        open = false;
        ::shutdown(to, SHUT_WR);
        if (n < 0) return;
      }
    }
  }
}

std::pair<std::string, std::string> split_authority(std::string_view authority, std::string_view default_port) {
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    auto host = std::string(authority.substr(1, close - 1));
    auto after = authority.substr(close + 1);
    return {host, after.starts_with(':') ? std::string(after.substr(1)) : std::string(default_port)};
  }
  auto colon = authority.rfind(':');
  if (colon == std::string_view::npos) return {std::string(authority), std::string(default_port)};
  return {std::string(authority.substr(0, colon)), std::string(authority.substr(colon + 1))};
}

void serve_http_proxy(int client) {
  Stream s{client, nullptr};
  std::string rest;
  auto head = read_head(s, rest);
  if (!head) return;
  auto line = request_line(*head);
  if (!line) return;
  log_line("proxy " + line->method + " " + line->target);
  if (line->method == "CONNECT") {
    auto [host, port] = split_authority(line->target, "443");
    int upstream = connect_to(host, port);
    if (upstream < 0) {
      s.write("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    if (s.write("HTTP/1.1 200 Connection Established\r\n\r\n") && Stream{upstream, nullptr}.write(rest)) {
      relay(client, upstream);
    }
    ::close(upstream);
    return;
  }
  std::string_view target = line->target;
  if (!target.starts_with("http://")) return;
  target.remove_prefix(7);
  auto slash = target.find('/');
  auto authority = target.substr(0, slash);
  std::string path = slash == std::string_view::npos ? "/" : std::string(target.substr(slash));
  auto [host, port] = split_authority(authority, "80");
  int upstream = connect_to(host, port);
  if (upstream < 0) {
    s.write("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  // The origin-form request line, the head without the proxy's own headers.
  std::string forwarded = line->method + " " + path + " HTTP/1.1\r\n";
  std::string_view fields = std::string_view(*head).substr(head->find("\r\n") + 2);
  while (!fields.empty()) {
    auto end = fields.find("\r\n");
    auto field = fields.substr(0, end + 2);
    fields.remove_prefix(end + 2);
    if (!field.starts_with("Proxy-") && !field.starts_with("proxy-")) forwarded += field;
  }
  if (Stream{upstream, nullptr}.write(forwarded + rest)) relay(client, upstream);
  ::close(upstream);
}

bool read_exact(int fd, char* p, std::size_t n) {
  while (n > 0) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

void serve_socks5(int client) {
  Stream s{client, nullptr};
  unsigned char greeting[2];
  if (!read_exact(client, reinterpret_cast<char*>(greeting), 2) || greeting[0] != 5) return;
  std::string methods(greeting[1], '\0');
  if (!read_exact(client, methods.data(), methods.size())) return;
  if (methods.find('\0') == std::string::npos) {
    s.write(std::string("\x05\xff", 2));
    return;
  }
  if (!s.write(std::string("\x05\x00", 2))) return;
  unsigned char request[4];
  if (!read_exact(client, reinterpret_cast<char*>(request), 4) || request[0] != 5) return;
  std::string host;
  if (request[3] == 1 || request[3] == 4) {
    unsigned char bytes[16];
    const bool v4 = request[3] == 1;
    if (!read_exact(client, reinterpret_cast<char*>(bytes), v4 ? 4 : 16)) return;
    char text[INET6_ADDRSTRLEN];
    ::inet_ntop(v4 ? AF_INET : AF_INET6, bytes, text, sizeof text);
    host = text;
  } else if (request[3] == 3) {
    unsigned char length;
    if (!read_exact(client, reinterpret_cast<char*>(&length), 1)) return;
    host.resize(length);
    if (!read_exact(client, host.data(), length)) return;
  } else {
    return;
  }
  unsigned char port_bytes[2];
  if (!read_exact(client, reinterpret_cast<char*>(port_bytes), 2)) return;
  auto port = std::to_string(port_bytes[0] << 8 | port_bytes[1]);
  log_line("socks5 " + host + " " + port);
  static const std::string kSucceeded("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);
  static const std::string kRefused("\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00", 10);
  int upstream = request[1] == 1 ? connect_to(host, port) : -1;
  if (upstream < 0) {
    s.write(kRefused);
    return;
  }
  if (s.write(kSucceeded)) relay(client, upstream);
  ::close(upstream);
}

void accept_loop(int listener, std::function<void(int)> serve) {
  for (;;) {
    int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    int yes = 1;
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    std::thread([c, serve] {
      serve(c);
      ::close(c);
    }).detach();
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string cert, key, log;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view flag = argv[i];
    if (flag == "--cert") cert = argv[i + 1];
    if (flag == "--key") key = argv[i + 1];
    if (flag == "--log") log = argv[i + 1];
  }
  ::signal(SIGPIPE, SIG_IGN);
  log_file = std::fopen(log.c_str(), "a");
  if (!log_file) return 2;
  SSL_CTX* tls = SSL_CTX_new(TLS_server_method());
  if (!tls || SSL_CTX_use_certificate_chain_file(tls, cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(tls, key.c_str(), SSL_FILETYPE_PEM) != 1) {
    std::fprintf(stderr, "origin: the certificate or key did not load\n");
    return 2;
  }
  const int http = listen_on(80), https = listen_on(443), proxy = listen_on(3128), socks = listen_on(1080);
  if (http < 0 || https < 0 || proxy < 0 || socks < 0) {
    std::fprintf(stderr, "origin: a port did not listen: %s\n", std::strerror(errno));
    return 2;
  }
  std::thread(accept_loop, http, [](int c) { serve_origin(Stream{c, nullptr}, "http"); }).detach();
  std::thread(accept_loop, https, [tls](int c) {
    SSL* ssl = SSL_new(tls);
    SSL_set_fd(ssl, c);
    if (SSL_accept(ssl) == 1) {
      serve_origin(Stream{c, ssl}, "https");
      SSL_shutdown(ssl);
    } else {
      log_line("https handshake refused");
    }
    SSL_free(ssl);
  }).detach();
  std::thread(accept_loop, proxy, serve_http_proxy).detach();
  std::thread(accept_loop, socks, serve_socks5).detach();
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) ::pause();
}
