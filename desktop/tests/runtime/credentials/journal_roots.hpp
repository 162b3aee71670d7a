#pragma once

// The two folders a broker's credential journals live in (a state root and
// a secret-store data root, both in a private folder of the test's own) and
// the exposure registry they restore, so that no test touches the process's
// registry.

#include <filesystem>
#include <memory>

#include "kelto_core/result.hpp"
#include "kelto_test_support/temp_dir.hpp"
#include "runtime/credentials/broker/credential_broker.hpp"
#include "runtime/credentials/exposure/registry.hpp"

namespace kelto::credentials::testing {

struct JournalRoots {
  kelto::testing::TempDir dir;
  std::shared_ptr<exposure::ExposureRegistry> registry = std::make_shared<exposure::ExposureRegistry>();

  [[nodiscard]] std::filesystem::path state() const { return dir / "state"; }
  [[nodiscard]] std::filesystem::path exposure() const { return dir / "vault"; }

  // What a session's start does before any secret-store session exists.
  [[nodiscard]] Status open(CredentialBroker& broker) const {
    return broker.initialize_credential_journals(state(), exposure());
  }
};

}  // namespace kelto::credentials::testing
