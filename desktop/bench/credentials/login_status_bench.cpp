// Cost of the saved-login "status" request for an owner with 100 saved
// logins, against its physical floor, both measured in this run and
// interleaved round by round (which of the two goes first alternates):
//  - status: a "credential_management" request over a real loopback control
//    connection, through the session's entry to a real broker whose secret
//    store is the stand-in; the admitted line and the reply are read;
//  - floor: the same 100 records read raw through a `VaultSession` of its own
//    on the same stand-in, plus one raw loopback round trip to a server that
//    answers one fixed line without parsing.
//
//   kelto_login_status_bench [ROUNDS] [LOGINS]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "credential_record_fixture.hpp"
#include "harness/control_harness.hpp"
#include "interleaved.hpp"
#include "journaled_broker.hpp"
#include "kelto_bench/raw_server.hpp"
#include "kelto_bench/table.hpp"
#include "kelto_test_support/loopback_client.hpp"
#include "kelto_test_support/temp_dir.hpp"
#include "main/integration/session_root/session_credentials.hpp"
#include "recording_hooks.hpp"
#include "runtime/channel/bridge_inner.hpp"
#include "runtime/credentials/broker/credential_broker.hpp"
#include "runtime/credentials/records/records.hpp"
#include "runtime/credentials/types/identifiers.hpp"
#include "standin.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace kelto::credentials;
namespace fixture = kelto::credentials::testing;
namespace json = kelto::json;

double micros_since(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  const int logins = argc > 2 ? std::max(1, std::atoi(argv[2])) : 100;
  const int warm_up = std::clamp(rounds / 10, 1, 20);

  fixture::StandIn store;
  kelto::testing::TempDir state_root;
  auto broker = kelto::bench::journaled_broker(store, state_root.path());
  if (!broker) return 1;
  auto floor_session = store.open_session();
  const auto owner = fixture::record_owner();
  std::vector<std::string> keys;
  for (int i = 0; i < logins; ++i) {
    auto id = fresh_id().value();
    if (!records::save_verified(floor_session, fixture::login_record(id), 0)) {
      std::fprintf(stderr, "cannot seed a login\n");
      return 1;
    }
    keys.push_back(records::path(owner, id).value());
  }

  kelto::runtime_control::testing::ControlSession session({.configure = [&](kelto::runtime_control::BridgeInner& bridge) {
    bridge.session.credentials = kelto::composition_root::session_credential_broker(broker);
  }});
  const std::string request =
      session.request(session.bridge().tokens.policy.reveal(), "credential_management",
                      R"("request":{"action":"status","owner":{"profile_id":"profile-1","account_id":"account-1",)"
                      R"("tenant_id":"tenant-1","workspace_id":"workspace-1"},"surface":"native_app"})") +
      "\n";
  const std::string expected_accounts = std::to_string(logins);
  kelto::testing::RawServer raw;
  const std::string raw_request = session.request(session.bridge().tokens.policy.reveal(), "power_keep_awake_status");

  bool failed = false;
  std::size_t reply_bytes = 0;
  const auto status_round = [&](int) {
    const auto t = Clock::now();
    kelto::testing::LoopbackConnection connection(session.port(kelto::runtime_control::Lane::runtime_control));
    failed |= !connection.send(request);
    failed |= connection.read_line() != R"({"kind":"credential_management_admitted"})";
    const auto reply = connection.read_line();
    const double elapsed = micros_since(t);
    auto parsed = json::parse(reply.value_or(""));
    const json::Value* result = parsed ? parsed->find("result") : nullptr;
    const json::Value* accounts = result ? result->find("accounts") : nullptr;
    failed |= !accounts || !accounts->is_array() || accounts->as_array().size() != static_cast<std::size_t>(logins);
    reply_bytes = reply ? reply->size() : 0;
    return elapsed;
  };
  const auto floor_round = [&](int) {
    const auto t = Clock::now();
    for (const auto& key : keys) {
      auto read = floor_session.read<CredentialRecord>(key);
      failed |= !read || !*read;
    }
    failed |= kelto::testing::round_trip(raw.port(), raw_request).empty();
    return micros_since(t);
  };

  const auto [status_us, floor_us] = kelto::bench::interleaved(rounds, warm_up, status_round, floor_round);
  if (failed) {
    std::fprintf(stderr, "a status or a floor round failed (expected %s accounts)\n", expected_accounts.c_str());
    return 1;
  }
  const double floor = kelto::bench::median(floor_us);
  const double status = kelto::bench::median(status_us);
  std::printf("status of %d saved logins over the control channel, %d rounds, reply %zu bytes\n", logins, rounds,
              reply_bytes);
  std::printf("floor  p50 %9.1f us (%d raw reads + one loopback round trip)\nstatus p50 %9.1f us\n", floor, logins,
              status);
  std::printf("ratio %.2fx (goal <= 1.3x)\n", status / floor);
  kelto::bench::row("status of " + std::to_string(logins) + " logins (p50)", kelto::bench::microseconds(status),
                    kelto::bench::microseconds(floor), status / floor, kelto::bench::at_most(status / floor, 1.3));
}
