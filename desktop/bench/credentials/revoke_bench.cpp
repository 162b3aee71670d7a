// Cost of revoking a saved login through the broker against its physical
// floor, both measured in this run and interleaved one by one (which of the
// two goes first alternates):
//  - revoke: `change_account_lifecycle` (revoke) against the stand-in store,
//    with the revocation journal in a temporary state root;
//  - floor: the same HTTP exchanges the revoke made (its logged requests,
//    byte for byte, on a record of their own) sent raw over loopback to the
//    same stand-in, plus the journal's system calls: create, write, fsync,
//    rename, fsync of the folder for the record, unlink and fsync of the
//    folder to finish it.
//
//   kelto_revoke_bench [N]

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "credential_record_fixture.hpp"
#include "interleaved.hpp"
#include "journaled_broker.hpp"
#include "kelto_bench/table.hpp"
#include "kelto_test_support/loopback_client.hpp"
#include "kelto_test_support/temp_dir.hpp"
#include "recording_hooks.hpp"
#include "runtime/credentials/broker/credential_broker.hpp"
#include "runtime/credentials/records/records.hpp"
#include "runtime/credentials/types/identifiers.hpp"
#include "standin.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace kelto::credentials;

// One raw exchange: connect, send the request, read to the close.
bool raw_exchange(std::uint16_t port, const std::string& request) {
  kelto::testing::LoopbackConnection connection(port);
  return connection.connected() && connection.send(request) && !connection.read_all().empty();
}

// What the journal does to the disk for one intent: the record published
// durably, then removed durably.
bool journal_floor(int folder, const std::string& name, const std::string& body) {
  const std::string temporary = name + ".tmp";
  const int fd = ::openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool done = ::write(fd, body.data(), body.size()) == static_cast<ssize_t>(body.size()) && ::fsync(fd) == 0;
  ::close(fd);
  done = done && ::renameat(folder, temporary.c_str(), folder, name.c_str()) == 0 && ::fsync(folder) == 0;
  return done && ::unlinkat(folder, name.c_str(), 0) == 0 && ::fsync(folder) == 0;
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::max(10, std::atoi(argv[1])) : 400;
  constexpr int kWarmUp = 20;

  testing::StandIn store;
  kelto::testing::TempDir state_root;
  auto broker = kelto::bench::journaled_broker(store, state_root.path());
  if (!broker) return 1;
  auto seeding = store.open_session();
  const auto owner = testing::record_owner();

  // Every revoke and every floor round gets a login of its own at version 1.
  const int total = n + kWarmUp + 1;
  std::vector<std::string> revoked, floor_keys;
  for (int i = 0; i < 2 * total; ++i) {
    auto id = fresh_id().value();
    if (!records::save_verified(seeding, testing::login_record(id), 0)) {
      std::fprintf(stderr, "cannot seed a login\n");
      return 1;
    }
    (i % 2 == 0 ? revoked : floor_keys).push_back(id);
  }

  // The requests one revoke sends, replayed raw on another login's key.
  store.clear_requests();
  auto sample = broker->change_account_lifecycle(owner, revoked.back(), 1, lifecycle::Action::revoke);
  if (!sample || sample->status != "revoked") {
    std::fprintf(stderr, "the sample revoke failed\n");
    return 1;
  }
  const auto logged = store.requests();
  const std::string sample_key = records::path(owner, revoked.back()).value();
  const vault::LoopbackAddress address{false, 0x7F000001, store.port()};
  const auto raw_requests = [&](const std::string& id) {
    const std::string key = records::path(owner, id).value();
    std::vector<std::string> out;
    for (const auto& request : logged) {
      const std::string path = replace_all(request.path, sample_key, key);
      out.push_back(vault::request_head(address, request.method, path, store.root_token(), request.body.size()) +
                    request.body);
    }
    return out;
  };
  const std::string intent_body = lifecycle::RevocationIntent::create(owner, revoked.back(), 1,
                                                                      lifecycle::Action::revoke, false)
                                      .value()
                                      .body();
  const int folder = ::open(state_root.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);

  bool failed = false;
  const auto floor_round = [&](int i) {
    const auto requests = raw_requests(floor_keys[static_cast<std::size_t>(i)]);
    const std::string record_name = fresh_id().value() + ".0.json";
    const auto t = Clock::now();
    failed |= !journal_floor(folder, record_name, intent_body);
    for (const auto& request : requests) failed |= !raw_exchange(store.port(), request);
    return std::chrono::duration<double, std::micro>(Clock::now() - t).count();
  };
  const auto revoke_round = [&](int i) {
    const auto t = Clock::now();
    auto receipt = broker->change_account_lifecycle(owner, revoked[static_cast<std::size_t>(i)], 1,
                                                    lifecycle::Action::revoke);
    failed |= !receipt || receipt->status != "revoked";
    return std::chrono::duration<double, std::micro>(Clock::now() - t).count();
  };
  const auto [floor_us, revoke_us] = kelto::bench::interleaved(n, kWarmUp, floor_round, revoke_round);
  ::close(folder);
  if (failed) {
    std::fprintf(stderr, "a revoke or a floor round failed\n");
    return 1;
  }
  const double floor = kelto::bench::median(floor_us);
  const double revoke = kelto::bench::median(revoke_us);
  std::printf("revokes: %d, %zu HTTP exchanges each\n", n, logged.size());
  std::printf("floor  p50 %8.1f us\nrevoke p50 %8.1f us\nratio %.2fx (goal <= 1.5x)\n", floor, revoke,
              revoke / floor);
  kelto::bench::row("revoke (p50)", kelto::bench::microseconds(revoke), kelto::bench::microseconds(floor),
                    revoke / floor, kelto::bench::at_most(revoke / floor, 1.5));
}
