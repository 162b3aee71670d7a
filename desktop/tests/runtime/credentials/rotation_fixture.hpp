#pragma once

// The broker as the rotation steps see it, held by the tests: a locked state
// over a real session with the revoked paths and the profile check the test
// sets, recording what the steps asked to drop, and a broker whose lock and
// Chrome admissions the test controls.

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/credentials/rotation/rotation.hpp"

namespace kelto::credentials::testing {

using rotation::LockedState;
using rotation::RotationBroker;

// The broker's state as the tests hold it: the session, the revoked paths
// and what the steps asked to drop.
class TestState final : public LockedState {
 public:
  vault::VaultSession* session() noexcept override { return session_; }
  bool path_revoked(std::string_view path) const override { return revoked.contains(std::string(path)); }
  bool journals_open() const override { return journals; }
  Result<bool> profile_revoked(const CredentialOwner&) override {
    if (!profile_check.empty()) return fail(profile_check);
    return profile_is_revoked;
  }
  void drop_prepared_uses(const CredentialOwner&, std::string_view reference) override {
    dropped_uses.emplace_back(reference);
  }
  void drop_enrollments(const CredentialOwner&, std::string_view reference) override {
    dropped_enrollments.emplace_back(reference);
  }
  const EntropySource& entropy() const override { return entropy_; }

  vault::VaultSession* session_ = nullptr;
  std::set<std::string> revoked;
  bool journals = true;
  bool profile_is_revoked = false;
  std::string profile_check;
  std::vector<std::string> dropped_uses;
  std::vector<std::string> dropped_enrollments;
  EntropySource entropy_ = system_entropy();
};

// A broker whose lock is a plain mutex over one shared `TestState`.
class TestBroker final : public RotationBroker {
 public:
  explicit TestBroker(vault::VaultSession& session) { shared.session_ = &session; }

  Result<std::unique_ptr<LockedState>> lock_state() override {
    ++locks;
    if (before_lock) before_lock(locks);
    if (shut_down) return fail("credential_owner_unavailable");
    // The lock is held for as long as the state lives.
    struct Held final : LockedState {
      Held(TestState& s, std::mutex& m) : s_(s), lock_(m) {}
      vault::VaultSession* session() noexcept override { return s_.session(); }
      bool path_revoked(std::string_view p) const override { return s_.path_revoked(p); }
      bool journals_open() const override { return s_.journals_open(); }
      Result<bool> profile_revoked(const CredentialOwner& o) override { return s_.profile_revoked(o); }
      void drop_prepared_uses(const CredentialOwner& o, std::string_view r) override { s_.drop_prepared_uses(o, r); }
      void drop_enrollments(const CredentialOwner& o, std::string_view r) override { s_.drop_enrollments(o, r); }
      const EntropySource& entropy() const override { return s_.entropy(); }
      TestState& s_;
      std::unique_lock<std::mutex> lock_;
    };
    return std::unique_ptr<LockedState>(std::make_unique<Held>(shared, mutex));
  }
  Status cancel_admitted_chrome_use(const CredentialOwner&, std::string_view reference) override {
    if (admitted.erase(std::string(reference)) != 0) {
      ++cancelled;
      return fail("credential_use_in_progress");
    }
    return ok();
  }

  TestState shared;
  std::mutex mutex;
  bool shut_down = false;
  int locks = 0;
  int cancelled = 0;
  std::set<std::string> admitted;
  // Runs before each lock is taken, with its number counted from 1: another
  // writer's chance between two steps.
  std::function<void(int)> before_lock;
};

}  // namespace kelto::credentials::testing
