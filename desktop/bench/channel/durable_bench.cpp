// The durable family against the physical floors measured in the same run.
//
// 1. Scheduler claim + release pairs through the real control lane, beside
//    the raw loopback round trip (connect, write, shut down the sending side,
//    read one line) to a server that answers a fixed line; then 8 clients on
//    distinct runs at once, beside 8 raw clients.
// 2. A wake-up run's claim plus its outcome through the channel, beside the
//    disk's floor for two transactions: two 4 KiB writes, each followed by
//    fdatasync, in a file next to the database. The store called directly is
//    shown between the two, so the channel's share and the store's share can
//    be told apart.
//
//   kelto_durable_bench [N]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "harness/control_harness.hpp"
#include "kelto_bench/floors.hpp"
#include "kelto_bench/raw_server.hpp"
#include "kelto_bench/table.hpp"
#include "kelto_test_support/latency.hpp"
#include "kelto_test_support/loopback_client.hpp"
#include "runtime/channel/bridge_inner.hpp"
#include "runtime/lifetime/wake_up_store/wake_up_store.hpp"
#include "wake_up_bench_database.hpp"

namespace {

using kelto::runtime_control::Lane;
using kelto::testing::Figures;
using kelto::testing::measure;
using kelto::testing::RawServer;
using Clock = std::chrono::steady_clock;

void print(const char* what, const Figures& f) {
  std::printf("%-40s: %8.0f op/s  p50 %8.1f us  p99 %8.1f us\n", what, f.per_second, f.p50_us, f.p99_us);
}

// `clients` threads each calling `one(client, i)` `per_client` times at once;
// the total rate in operations per second.
template <class F>
double concurrent_rate(int clients, int per_client, F&& one) {
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < per_client; ++i) one(c, i);
    });
  }
  const auto start = Clock::now();
  go = true;
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return clients * per_client / seconds;
}

bool failed = false;

void expect(const kelto::json::Value& answer, std::string_view reason) {
  if (kelto::runtime_control::testing::reason_of(answer) != reason) {
    std::fprintf(stderr, "unexpected answer: %s\n", kelto::runtime_control::testing::reason_of(answer).c_str());
    failed = true;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::max(16, std::atoi(argv[1])) : 2000;
  kelto::testing::BenchDatabase database(n + 1);
  kelto::runtime_control::testing::ControlSession session(
      {.configure = [&](kelto::runtime_control::BridgeInner& bridge) {
        bridge.runtime_data_root.set(database.root());
      }});
  RawServer raw;
  const std::string policy(session.gate().tokens.policy.reveal());
  auto call = [&](std::string_view operation, const std::string& members) {
    return session.call(Lane::runtime_control, session.request(policy, operation, members));
  };
  auto scheduler = [](const std::string& run, const std::string& worker) {
    return R"("run_id":")" + run + R"(","worker_id":")" + worker + "\"";
  };
  const std::string raw_request = session.request(policy, "durable_scheduler_claim", scheduler("run-0", "w"));

  // ---------------------------------------------------------------- scheduler claims
  for (int i = 0; i < 50; ++i) {
    kelto::testing::round_trip(raw.port(), raw_request);
    expect(call("durable_scheduler_claim", scheduler("warm", "w")), "durable_control_scheduler_claimed");
    expect(call("durable_scheduler_release", scheduler("warm", "w") + R"(,"committed":true)"),
           "durable_control_scheduler_committed");
  }
  const Figures floor = measure(2 * n, [&](int) { kelto::testing::round_trip(raw.port(), raw_request); });
  const Figures pairs = measure(2 * n, [&](int i) {
    const std::string run = "run-" + std::to_string(i / 2);
    if (i % 2 == 0) {
      expect(call("durable_scheduler_claim", scheduler(run, "w")), "durable_control_scheduler_claimed");
    } else {
      expect(call("durable_scheduler_release", scheduler(run, "w") + R"(,"committed":true)"),
             "durable_control_scheduler_committed");
    }
  });
  constexpr int kClients = 8;
  const int per_client = std::max(2, n / kClients) & ~1;
  const double raw_rate =
      concurrent_rate(kClients, per_client, [&](int, int) { kelto::testing::round_trip(raw.port(), raw_request); });
  // The channel serves eight connections at once; a connection that finds
  // all eight busy (the previous one of a client may still be closing) is
  // refused with back-pressure, and the client asks again, as the runtime
  // does. Such refusals are counted.
  std::atomic<int> backpressure{0};
  auto call_retrying = [&](std::string_view operation, const std::string& members) {
    for (;;) {
      kelto::json::Value answer = call(operation, members);
      if (kelto::runtime_control::testing::reason_of(answer) != "runtime_control_backpressure") return answer;
      ++backpressure;
    }
  };
  const double control_rate = concurrent_rate(kClients, per_client, [&](int c, int i) {
    const std::string run = "c" + std::to_string(c) + "-" + std::to_string(i / 2);
    const std::string worker = "w" + std::to_string(c);
    if (i % 2 == 0) {
      expect(call_retrying("durable_scheduler_claim", scheduler(run, worker)), "durable_control_scheduler_claimed");
    } else {
      expect(call_retrying("durable_scheduler_release", scheduler(run, worker) + R"(,"committed":true)"),
             "durable_control_scheduler_committed");
    }
  });

  // ---------------------------------------------------------------- wake-up runs
  // The disk's floor: one 4 KiB write and one fdatasync per transaction.
  const auto disk_floor = kelto::bench::synced_write_pairs(database.root(), n);
  if (!disk_floor) return 1;
  const Figures disk = *disk_floor;

  const std::string path = database.path().string();
  auto lease_members = [&](const std::string& id) {
    return R"("database_path":")" + path + R"(","tenant_id":"tenant-a","workspace_id":"workspace-a",)"
           R"("wake_up_run_id":")" + id + R"(","now":"2030-01-01T10:00:00Z","worker_id":"worker-1",)"
           R"("lease_token":"token-)" + id + R"(","lease_seconds":60)";
  };
  auto outcome_members = [&](const std::string& id) {
    return R"("database_path":")" + path + R"(","tenant_id":"tenant-a","workspace_id":"workspace-a",)"
           R"("wake_up_id":"wu-1","wake_up_run_id":")" + id + R"(","worker_id":"worker-1",)"
           R"("lease_token":"token-)" + id + R"(","now":"2030-01-01T10:00:01Z","attempt_number":1,)"
           R"("status":"succeeded","wake_up_status":"active")";
  };
  // As while the runtime runs, one of its connections keeps the file open,
  // so a store connection is never the last one (closing the last one
  // checkpoints the log, a sync of its own).
  SQLite::Database runtime_connection(path, SQLite::OPEN_READWRITE);
  runtime_connection.exec("SELECT count(*) FROM wake_ups");
  // Half the runs through the store directly, half through the channel,
  // after a warm-up: the log grows until its first checkpoint and is then
  // written over from its start, so a sync no longer extends the file. The
  // warm-up runs fill the log past SQLite's automatic checkpoint, and a
  // restart makes the next writer begin again at the start of the log.
  const int warm = std::min(n / 4, 200);
  const int half = (n - warm) / 2;
  namespace store = kelto::wake_up_store;
  const store::StoreContext context{.data_root = database.root()};
  auto direct_pair = [&](int i) {
    const std::string id = kelto::testing::run_id(i);
    store::run_lease::LeaseRequest lease{.database_path = path,
                                         .tenant_id = "tenant-a",
                                         .workspace_id = "workspace-a",
                                         .wake_up_run_id = id,
                                         .now = "2030-01-01T10:00:00Z",
                                         .worker_id = "worker-1",
                                         .lease_token = kelto::SecretString("token-" + id),
                                         .lease_seconds = 60};
    if (!store::run_lease::persist_run_claim_fenced(context, lease)) failed = true;
    store::run_outcome::OutcomeRequest outcome{.database_path = path,
                                               .tenant_id = "tenant-a",
                                               .workspace_id = "workspace-a",
                                               .wake_up_id = "wu-1",
                                               .wake_up_run_id = id,
                                               .worker_id = "worker-1",
                                               .lease_token = lease.lease_token,
                                               .now = "2030-01-01T10:00:01Z",
                                               .attempt_number = 1,
                                               .status = "succeeded",
                                               .wake_up_status = "active"};
    if (!store::run_outcome::persist_run_outcome_with_retry(context, outcome)) failed = true;
  };
  for (int i = 0; i < warm; ++i) direct_pair(i);
  runtime_connection.exec("PRAGMA wal_checkpoint(RESTART)");
  const Figures direct = measure(half, [&](int i) { direct_pair(warm + i); });
  const Figures channel = measure(n - warm - half, [&](int i) {
    const std::string id = kelto::testing::run_id(warm + half + i);
    expect(call("persist_wake_up_run_claim", lease_members(id)), "durable_wake_up_run_claimed");
    expect(call("persist_wake_up_run_outcome", outcome_members(id)), "durable_wake_up_outcome_committed");
  });
  if (failed) {
    std::fprintf(stderr, "durable requests failed\n");
    return 1;
  }

  std::printf("scheduler requests: %d each; wake-up pairs: %d warm-up, %d direct, %d through the channel\n", 2 * n,
              warm, half, n - warm - half);
  print("raw loopback round trip", floor);
  print("scheduler claim/release (per request)", pairs);
  std::printf("per-request cost ratio (p50): %.2fx\n", pairs.p50_us / floor.p50_us);
  std::printf("8 clients: raw %.0f req/s, scheduler %.0f req/s, ratio %.2fx (%d back-pressure retries)\n",
              raw_rate, control_rate, raw_rate / control_rate, backpressure.load());
  print("disk floor: 2 x (4 KiB write + fdatasync)", disk);
  print("wake-up claim + outcome, store direct", direct);
  print("wake-up claim + outcome, channel", channel);
  std::printf("wake-up pair ratio to the disk floor (p50): direct %.2fx, channel %.2fx\n", direct.p50_us / disk.p50_us,
              channel.p50_us / disk.p50_us);
  namespace bench = kelto::bench;
  const double per_request = pairs.p50_us / floor.p50_us;
  bench::row("scheduler claim/release, per request (p50)", bench::microseconds(pairs.p50_us),
             bench::microseconds(floor.p50_us), per_request, bench::at_most(per_request, 3));
  bench::row("scheduler, 8 clients at once", bench::rate(control_rate, "req/s"), bench::rate(raw_rate, "req/s"),
             raw_rate / control_rate);
  bench::row("wake-up claim + outcome, store direct (p50)", bench::microseconds(direct.p50_us),
             bench::microseconds(disk.p50_us), direct.p50_us / disk.p50_us);
  const double through_channel = channel.p50_us / disk.p50_us;
  bench::row("wake-up claim + outcome, channel (p50)", bench::microseconds(channel.p50_us),
             bench::microseconds(disk.p50_us), through_channel, bench::at_most(through_channel, 3));
  return 0;
}
