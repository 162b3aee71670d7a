#pragma once

// A broker with its journals open in a folder of the run's and an active
// session on the stand-in store, as the benchmarks of the broker's
// operations start from; null (after a line on standard error) when the
// journals do not open.

#include <cstdio>
#include <filesystem>
#include <memory>

#include "recording_hooks.hpp"
#include "runtime/credentials/broker/credential_broker.hpp"
#include "runtime/credentials/lifecycle/revocation_store.hpp"
#include "standin.hpp"

namespace kelto::bench {

inline std::shared_ptr<credentials::CredentialBroker> journaled_broker(credentials::testing::StandIn& store,
                                                                       const std::filesystem::path& state_root) {
  using namespace kelto::credentials;
  auto broker = CredentialBroker::create(CredentialBrokerOptions{
      .runtime_session_id = "bench", .session = {}, .hooks = std::make_shared<kelto::credentials::testing::RecordingHooks>()});
  auto journals = lifecycle::RevocationStore::open(state_root);
  if (!journals) {
    std::fprintf(stderr, "cannot open the journal: %s\n", journals.error().code().c_str());
    return nullptr;
  }
  auto state = broker->state().lock("poisoned").value();
  state->journals = std::move(*journals);
  state->session = store.open_session();
  return broker;
}

}  // namespace kelto::bench
