// Cost of the secret store's client against the physical floor:
//  1. N exchanges through LocalVault (validation, head, connect, write, read
//     to the close, decode) against a responder that answers a canned
//     "200 {}", beside N raw exchanges of the same bytes with the same
//     responder (connect, write, read to the close);
//  2. N typed check-and-set writes and N typed reads against the stand-in
//     store, reported as they are.
//
//   kelto_credentials_bench [N]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "kelto_bench/table.hpp"
#include "kelto_test_support/latency.hpp"
#include "kelto_test_support/loopback_client.hpp"
#include "runtime/credentials/vault/local_vault.hpp"
#include "runtime/credentials/vault/typed_records.hpp"
#include "standin.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace kelto::credentials;
using kelto::testing::measure;

void print(const char* name, const kelto::testing::Figures& f) {
  std::printf("%-34s: %8.0f req/s  p50 %7.1f us  p99 %7.1f us\n", name, f.per_second, f.p50_us, f.p99_us);
}

// Reads a request head, answers "200 {}" and closes after the client.
class CannedResponder {
 public:
  CannedResponder() {
    const auto listener = kelto::testing::listen_on_loopback();
    fd_ = listener.fd;
    port_ = listener.port;
    thread_ = std::thread([this] { serve(); });
  }
  ~CannedResponder() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  void serve() {
    static constexpr char kReply[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}";
    char buffer[4096];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string head;
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(c, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        head.append(buffer, static_cast<std::size_t>(n));
      }
      (void)::send(c, kReply, sizeof kReply - 1, MSG_NOSIGNAL);
      ::shutdown(c, SHUT_WR);
      while (::recv(c, buffer, sizeof buffer, 0) > 0) {
      }
      ::close(c);
    }
  }
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void raw_exchange(std::uint16_t port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buffer[8192];
    while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
    }
  }
  ::close(fd);
}

struct Record {
  std::string label;
  Secret secret;
  static constexpr auto keys =
      kelto::json::keys(kelto::json::required("label", &Record::label), kelto::json::required("secret", &Record::secret));
};

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::max(10, std::atoi(argv[1])) : 3000;

  CannedResponder responder;
  const vault::LoopbackAddress address{false, 0x7F000001, responder.port()};
  const vault::LocalVault client(address, {});
  const std::string path = "/v1/kelto-credentials-v1/data/bench/record";
  const std::string token(32, 't');
  const std::string request = vault::request_head(address, "GET", path, token, 0);
  bool failed = false;
  for (int i = 0; i < 50; ++i) {
    raw_exchange(responder.port(), request);
    failed |= !client.request_inner(token, "GET", path, {}, vault::NotFound::absent);
  }
  const auto floor = measure(n, [&](int) { raw_exchange(responder.port(), request); });
  const auto exchange = measure(n, [&](int) {
    failed |= !client.request_inner(token, "GET", path, {}, vault::NotFound::absent);
  });

  testing::StandIn store;
  auto session = store.open_session();
  const Record record{"bench", Secret::from(std::string_view("a saved secret")).value()};
  std::uint64_t version = 0;
  const auto writes = measure(n, [&](int) {
    auto written = session.write("bench/record", version, record);
    if (written) {
      version = *written;
    } else {
      failed = true;
    }
  });
  const auto reads = measure(n, [&](int) {
    auto read = session.read<Record>("bench/record");
    failed |= !read || !*read;
  });
  if (failed) {
    std::fprintf(stderr, "an exchange failed\n");
    return 1;
  }

  std::printf("exchanges: %d each\n", n);
  print("raw connect-write-read-close", floor);
  print("LocalVault exchange", exchange);
  const double ratio = exchange.p50_us / floor.p50_us;
  std::printf("per-exchange cost ratio (p50): %.2fx (goal <= 1.5x)\n", ratio);
  print("typed write (stand-in store)", writes);
  print("typed read (stand-in store)", reads);
  kelto::bench::row("secret store exchange (p50)", kelto::bench::microseconds(exchange.p50_us),
                    kelto::bench::microseconds(floor.p50_us), ratio, kelto::bench::at_most(ratio, 1.5));
  return 0;
}
