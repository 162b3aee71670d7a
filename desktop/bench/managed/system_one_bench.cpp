// One system-one job against the engine stand-in, from a queued job to its
// settlement (the runner's thread started, the proof, the decision request,
// the answer checked and settled, the thread joined), beside the physical
// floor measured in the same run: the same proof request and decision
// request written directly on one loopback connection to the same engine,
// each answer read to its end.
//
//   kelto-system-one-bench [N]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "kelto_core/secret.hpp"
#include "kelto_bench/table.hpp"
#include "kelto_test_support/latency.hpp"
#include "system_one_engine_support.hpp"

namespace {

namespace s1 = kelto::runtime_control::managed::system_one;
using kelto::testing::Figures;

bool failed = false;

// Reads one response whose head announces its length; false when the
// connection ends first.
bool read_response(int fd, std::string& pending) {
  std::size_t end;
  while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
    char buffer[8192];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    pending.append(buffer, static_cast<std::size_t>(n));
  }
  auto at = pending.find("Content-Length: ");
  if (at == std::string::npos || at > end) return false;
  std::size_t length = std::strtoull(pending.c_str() + at + 16, nullptr, 10);
  while (pending.size() < end + 4 + length) {
    char buffer[8192];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    pending.append(buffer, static_cast<std::size_t>(n));
  }
  pending.erase(0, end + 4 + length);
  return true;
}

bool send_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The proof and the decision request on one fresh connection.
bool direct_exchange(std::uint16_t port, const std::string& key, const std::string& body) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool good = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  std::string host = "127.0.0.1:" + std::to_string(port);
  auto challenge = kelto::fresh_token(32);
  std::string pending;
  good = good && challenge &&
         send_all(fd, "GET /.well-known/kelto-worker-http-proof HTTP/1.1\r\nHost: " + host +
                          "\r\nx-kelto-worker-challenge: " + *challenge + "\r\n\r\n") &&
         read_response(fd, pending) &&
         send_all(fd, "POST /v1/systemone HTTP/1.1\r\nHost: " + host + "\r\nAuthorization: Bearer " + key +
                          "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\nConnection: close\r\n\r\n" + body) &&
         read_response(fd, pending);
  ::close(fd);
  return good;
}

Figures figures(std::vector<double> micros) {
  std::sort(micros.begin(), micros.end());
  auto at = [&](double q) { return micros[static_cast<std::size_t>(q * static_cast<double>(micros.size() - 1))]; };
  return {0.0, at(0.50), at(0.99)};
}

void print(const char* what, const Figures& f) {
  std::printf("%-44s: p50 %8.1f us  p99 %8.1f us\n", what, f.p50_us, f.p99_us);
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::max(3, std::atoi(argv[1])) : 300;
  s1::testing::EngineSession engine;
  if (!engine.started()) {
    std::fprintf(stderr, "the engine stand-in did not start\n");
    return 1;
  }
  const std::string body = s1::testing::decision_request(s1::testing::kGgufModel, "E0001 | button | Save draft");
  const std::string key = engine.key();
  auto settings = engine.settings();

  // The three are interleaved, one of each per round, so that a change in
  // the machine's load falls on all of them alike.
  std::vector<double> floor_us, job_us, inline_us;
  auto time_us = [](auto&& one) {
    const auto start = std::chrono::steady_clock::now();
    one();
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
  };
  auto settled = [&](const std::shared_ptr<s1::Job>& queued) {
    if (s1::testing::JobView(*queued).state != "completed") failed = true;
  };
  (void)direct_exchange(engine.port(), key, body);  // warm the engine
  for (int i = 0; i < n; ++i) {
    floor_us.push_back(time_us([&] {
      if (!direct_exchange(engine.port(), key, body)) failed = true;
    }));
    auto queued = engine.job();
    job_us.push_back(time_us([&] {
      std::thread runner([&] { s1::run_job(engine.state(), queued, body, settings); });
      runner.join();
    }));
    settled(queued);
    queued = engine.job();
    inline_us.push_back(time_us([&] { s1::run_job(engine.state(), queued, body, settings); }));
    settled(queued);
  }
  const auto floor = figures(floor_us);
  const auto job = figures(job_us);
  const auto inline_job = figures(inline_us);
  print("proof + POST, one direct loopback connection", floor);
  print("system-one job, queued to settled", job);
  print("  the runner alone, on the calling thread", inline_job);
  const double ratio = job.p50_us / floor.p50_us;
  std::printf("ratio (median job / median floor): %.2fx (goal at most 2x)\n", ratio);
  kelto::bench::row("system-one job, queued to settled (p50)", kelto::bench::microseconds(job.p50_us),
                    kelto::bench::microseconds(floor.p50_us), ratio, kelto::bench::at_most(ratio, 2));
  if (failed) std::fprintf(stderr, "a job or an exchange did not complete\n");
  return failed ? 1 : 0;
}
