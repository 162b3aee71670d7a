#include "control_load.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "kelto_test_support/loopback_client.hpp"
#include "kelto_test_support/proc_self.hpp"
#include "runtime/channel/bridge_inner.hpp"

namespace kelto::runtime_control::testing {

namespace {

using Clock = std::chrono::steady_clock;
using kelto::testing::LoopbackConnection;

constexpr std::string_view kServed = "power_keep_awake_idle";
constexpr std::string_view kBackpressure = "runtime_control_backpressure";
constexpr std::string_view kTooLarge = "runtime_control_request_too_large";
// The runtime lane's limit for an ordinary operation.
constexpr std::size_t kOrdinaryLimit = 65536;

enum class Kind { valid, malformed, oversized, trickled, abandoned };

// The mix, one entry per request in turn: mostly valid requests, and every
// way a peer can go wrong often enough to matter.
constexpr Kind kMix[] = {Kind::valid,     Kind::malformed, Kind::valid,    Kind::oversized, Kind::trickled,
                         Kind::abandoned, Kind::valid,     Kind::malformed, Kind::trickled, Kind::abandoned};

struct Requests {
  std::string valid;
  std::vector<std::string> malformed;
  std::string oversized;
};

Requests requests_of(ControlSession& session) {
  const std::string token(session.gate().tokens.control.reveal());
  std::string other_token = token;
  other_token.back() = other_token.back() == 'a' ? 'b' : 'a';
  Requests r;
  r.valid = session.request(token, "power_keep_awake_status");
  r.malformed = {
      "not json at all",
      r.valid.substr(0, r.valid.size() - 1),
      session.request(other_token, "power_keep_awake_status"),
      session.request(token, "no_such_operation"),
      std::string("{\"auth_token\":\"\0\xff\xfe\",\x01", 22),
      "[1,2,3]",
      session.request(token, "power_keep_awake_acquire", R"("reason":"agent_run","lease_ms":"soon")"),
  };
  r.oversized = r.valid;
  r.oversized.resize(kOrdinaryLimit + 1, ' ');
  return r;
}

class Tally {
 public:
  void sent() { count(figures_.sent); }
  void abandoned() { count(figures_.abandoned); }
  void unanswered() { count(figures_.unanswered); }

  // One answer line to a request of `kind`.
  void answer(Kind kind, const std::string& line) {
    auto parsed = json::parse(line);
    std::lock_guard lock(mutex_);
    if (!parsed || !parsed->is_object()) return wrong("not one JSON object: " + line.substr(0, 120));
    const std::string reason = reason_of(*parsed);
    const bool ordinary = kind == Kind::valid || kind == Kind::trickled;
    if (reason == kServed) {
      ++figures_.served;
      if (!ordinary) wrong("served a bad request: " + line.substr(0, 120));
      return;
    }
    ++figures_.refusals[reason.empty() ? "(none)" : reason];
    if (reason == kBackpressure) return;
    if (ordinary || (kind == Kind::oversized && reason != kTooLarge)) wrong("refused: " + line.substr(0, 120));
  }

  LoadFigures take() {
    std::lock_guard lock(mutex_);
    return figures_;
  }

 private:
  void count(std::size_t& figure) {
    std::lock_guard lock(mutex_);
    ++figure;
  }
  void wrong(std::string example) {
    ++figures_.wrong;
    if (figures_.wrong <= 3) figures_.wrong_examples += example + "\n";
  }

  std::mutex mutex_;
  LoadFigures figures_;
};

void await_answer(Kind kind, LoopbackConnection& connection, Tally& tally) {
  if (auto line = connection.read_line()) {
    tally.answer(kind, *line);
  } else {
    tally.unanswered();
  }
}

// The ways a client leaves before its answer, in turn: at once, halfway
// through the request, after all of it, and with a reset.
void abandon(LoopbackConnection& connection, const std::string& request, std::size_t turn) {
  switch (turn % 4) {
    case 0: break;
    case 1: connection.send(request.substr(0, request.size() / 2)); break;
    case 2:
      connection.send(request);
      connection.shutdown_write();
      break;
    default: {
      connection.send("{");
      linger reset{.l_onoff = 1, .l_linger = 0};
      ::setsockopt(connection.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      break;
    }
  }
  connection.close();
}

void one_request(std::uint16_t port, const Requests& requests, std::size_t index, const LoadOptions& options,
                 Tally& tally) {
  const Kind kind = kMix[index % std::size(kMix)];
  const std::size_t turn = index / std::size(kMix);
  LoopbackConnection connection(port);
  tally.sent();
  if (!connection.connected()) return tally.unanswered();
  switch (kind) {
    case Kind::valid: connection.send(requests.valid); break;
    case Kind::malformed: connection.send(requests.malformed[turn % requests.malformed.size()]); break;
    case Kind::oversized: connection.send(requests.oversized); break;
    case Kind::trickled:
      for (std::size_t at = 0; at < requests.valid.size(); at += 8) {
        if (!connection.send(requests.valid.substr(at, 8))) break;
        std::this_thread::sleep_for(options.trickle_gap);
      }
      break;
    case Kind::abandoned:
      abandon(connection, requests.valid, turn);
      return tally.abandoned();
  }
  connection.shutdown_write();
  await_answer(kind, connection, tally);
}

std::size_t resident_kib() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) / 1024;
}

}  // namespace

ProcessFigures process_figures() {
  return {.descriptors = kelto::testing::entries_of("/proc/self/fd"),
          .threads = kelto::testing::entries_of("/proc/self/task"),
          .resident_kib = resident_kib()};
}

ProcessFigures starting_figures(ControlSession& session) {
  (void)drive_load(session, {.clients = 8, .requests = 100});
  auto last = process_figures();
  int agreeing = 0;
  for (int reading = 0; reading < 200 && agreeing < 5; ++reading) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto now = process_figures();
    agreeing = now.descriptors == last.descriptors && now.threads == last.threads ? agreeing + 1 : 0;
    last = now;
  }
  return last;
}

ProcessFigures settled_figures(const ProcessFigures& before, std::chrono::milliseconds timeout) {
  const auto until = Clock::now() + timeout;
  for (;;) {
    auto now = process_figures();
    if ((now.descriptors <= before.descriptors && now.threads <= before.threads) || Clock::now() >= until) return now;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

LoadFigures drive_load(ControlSession& session, const LoadOptions& options) {
  const Requests requests = requests_of(session);
  const std::uint16_t port = session.port(Lane::runtime_control);
  const auto until = options.duration.count() > 0 ? Clock::now() + options.duration : Clock::time_point::max();
  std::atomic<std::size_t> next{0};
  Tally tally;
  {
    std::vector<std::jthread> clients;
    for (int c = 0; c < options.clients; ++c) {
      clients.emplace_back([&] {
        for (;;) {
          const std::size_t index = next.fetch_add(1);
          if ((options.requests > 0 && index >= options.requests) || Clock::now() >= until) return;
          one_request(port, requests, index, options, tally);
        }
      });
    }
  }
  return tally.take();
}

}  // namespace kelto::runtime_control::testing
