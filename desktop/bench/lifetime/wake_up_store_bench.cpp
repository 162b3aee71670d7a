// Claim + outcome round trips of the wake-up store on a real database file
// (write-ahead log, synchronous FULL): one worker on its own, and workers on
// separate connections contending for the write lock. Every iteration claims
// a queued run of its own and reports it succeeded. Beside them, the disk's
// floor in the same kind of folder, measured before and after them (the
// faster of the two counts): two 4 KiB writes, each followed by fdatasync,
// one per transaction. Each configuration's pairs per second are set against
// the floor's.

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "kelto_bench/floors.hpp"
#include "kelto_bench/table.hpp"
#include "runtime/lifetime/wake_up_store/wake_up_store.hpp"
#include "wake_up_bench_database.hpp"

namespace {

namespace store = kelto::wake_up_store;

constexpr int kRoundTrips = 3000;
using kelto::testing::BenchDatabase;
using kelto::testing::run_id;

BenchDatabase* database = nullptr;
std::unique_ptr<SQLite::Database> runtime_connection;
std::atomic<int> next_run{0};

// A fresh database for every run, built before any thread starts.
void set_up(const benchmark::State&) {
  database = new BenchDatabase(kRoundTrips);
  next_run = 0;
}

// As while the runtime runs: one of its connections keeps the file open, so
// a store connection is never the last one (which would checkpoint the log on
// closing, and make the next opener rebuild its index).
void set_up_with_runtime(const benchmark::State& state) {
  set_up(state);
  runtime_connection = std::make_unique<SQLite::Database>(database->path().string());
  runtime_connection->exec("SELECT count(*) FROM wake_ups");
}

void tear_down(const benchmark::State&) {
  runtime_connection.reset();
  delete database;
  database = nullptr;
}

// A store answers "durable_wake_up_database_unavailable" when it waited the
// whole 5-second busy time-out for the write lock; a worker then simply asks
// again. Such waits are counted, not treated as failures.
template <class Operation>
bool with_retries(benchmark::State& state, int& busy, Operation operation) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto code = operation();
    if (code.empty()) return true;
    if (code != "durable_wake_up_database_unavailable") {
      state.SkipWithError(std::string(code).c_str());
      return false;
    }
    ++busy;
  }
  state.SkipWithError("database unavailable five times in a row");
  return false;
}

void claim_and_report(benchmark::State& state) {
  const store::StoreContext context{database->root()};
  const std::string worker = "worker-" + std::to_string(state.thread_index());
  int busy = 0;
  for (auto _ : state) {
    const auto id = run_id(next_run.fetch_add(1));
    const store::run_lease::LeaseRequest lease{.database_path = database->path().string(),
                                               .tenant_id = "tenant-a",
                                               .workspace_id = "workspace-a",
                                               .wake_up_run_id = id,
                                               .now = "2030-01-01T10:00:00Z",
                                               .worker_id = worker,
                                               .lease_token = kelto::SecretString("token-" + id),
                                               .lease_seconds = 60};
    const bool claimed = with_retries(state, busy, [&]() -> std::string {
      auto result = store::run_lease::persist_run_claim_fenced(context, lease);
      return result ? std::string() : result.error().code();
    });
    if (!claimed) break;
    const store::run_outcome::OutcomeRequest outcome{.database_path = lease.database_path,
                                                     .tenant_id = "tenant-a",
                                                     .workspace_id = "workspace-a",
                                                     .wake_up_id = "wu-1",
                                                     .wake_up_run_id = id,
                                                     .worker_id = worker,
                                                     .lease_token = lease.lease_token,
                                                     .now = "2030-01-01T10:00:01Z",
                                                     .attempt_number = 1,
                                                     .status = "succeeded",
                                                     .wake_up_status = "active"};
    const bool reported = with_retries(state, busy, [&]() -> std::string {
      auto result = store::run_outcome::persist_run_outcome_with_retry(context, outcome);
      return result ? std::string() : std::string(result.error().reason_code);
    });
    if (!reported) break;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["busy_timeouts"] = busy;  // summed over the threads
}

// Iterations per thread, so that every configuration uses kRoundTrips runs.
BENCHMARK(claim_and_report)
    ->Name("wake_up_claim_and_outcome/connections:1")
    ->Setup(set_up)
    ->Teardown(tear_down)
    ->Threads(1)
    ->Iterations(kRoundTrips)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(claim_and_report)
    ->Name("wake_up_claim_and_outcome/connections:1/runtime_open")
    ->Setup(set_up_with_runtime)
    ->Teardown(tear_down)
    ->Threads(1)
    ->Iterations(kRoundTrips)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(claim_and_report)
    ->Name("wake_up_claim_and_outcome/connections:4/runtime_open")
    ->Setup(set_up_with_runtime)
    ->Teardown(tear_down)
    ->Threads(4)
    ->Iterations(kRoundTrips / 4)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(claim_and_report)
    ->Name("wake_up_claim_and_outcome/connections:4")
    ->Setup(set_up)
    ->Teardown(tear_down)
    ->Threads(4)
    ->Iterations(kRoundTrips / 4)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// Keeps the pairs per second of every configuration, printed as usual.
class Rates : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      auto rate = run.counters.find("items_per_second");
      if (!run.error_occurred && rate != run.counters.end()) rates.emplace_back(run.run_name.function_name, rate->second);
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::vector<std::pair<std::string, double>> rates;
};

// The faster of the floor's two measurements, in pairs per second.
std::optional<double> disk_floor() {
  const BenchDatabase folder(0);
  auto figures = kelto::bench::synced_write_pairs(folder.root(), kRoundTrips / 3);
  if (!figures) return std::nullopt;
  return figures->per_second;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const auto before = disk_floor();
  Rates reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const auto after = disk_floor();
  if (!before || !after) {
    std::fprintf(stderr, "the disk floor's writes failed\n");
    return 1;
  }
  const double floor = std::max(*before, *after);
  std::printf("disk floor, 2 x (4 KiB write + fdatasync): %.0f pairs/s (before %.0f, after %.0f)\n", floor, *before,
              *after);
  for (const auto& [name, pairs] : reporter.rates) {
    const double ratio = floor / pairs;
    std::printf("%-55s: %8.0f pairs/s, %.2fx the floor's time\n", name.c_str(), pairs, ratio);
    kelto::bench::row(name, kelto::bench::rate(pairs, "pairs/s"), kelto::bench::rate(floor, "pairs/s"), ratio,
                      kelto::bench::at_most(ratio, 3));
  }
  return 0;
}
