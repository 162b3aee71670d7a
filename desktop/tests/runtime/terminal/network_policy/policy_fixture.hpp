#pragma once

// A target of our own whose answers and retirement outcome a test sets, and
// the small records the registry tests register it with.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/terminal/network_policy/destinations.hpp"
#include "runtime/terminal/network_policy/file_binding.hpp"
#include "runtime/terminal/network_policy/registry.hpp"

namespace kelto::network_policy::testing {

using runtime_control::NetworkDestinationRule;

inline CommandNetworkOwner owner(std::string tenant = "tenant", std::string workspace = "workspace") {
  return {.profile_id = "profile", .account_id = "account", .tenant_id = std::move(tenant),
          .workspace_id = std::move(workspace)};
}

inline std::string hex_id(unsigned n) {
  std::string text(64, '0');
  for (int at = 63; at >= 0 && n != 0; --at, n >>= 4) text[static_cast<std::size_t>(at)] = "0123456789abcdef"[n & 15];
  return text;
}

inline ManagedNetworkPolicy ask_policy() {
  ManagedNetworkPolicy policy;
  policy.default_decision = NetworkDecision::ask;
  policy.destinations = {{.host = "allowed.example", .port = 443, .decision = NetworkDecision::allow},
                         {.host = "denied.example", .port = 443, .decision = NetworkDecision::deny}};
  return policy;
}

inline CommandNetworkAdmission admission(std::uint64_t revision, CommandNetworkOwner who = owner(),
                                         ManagedNetworkPolicy policy = ask_policy()) {
  CommandNetworkAdmission out;
  out.owner = std::move(who);
  out.runtime_session_id = "runtime";
  out.native_owner_revision = hex_id(7);
  out.terminal_session_id = "terminal";
  out.terminal_generation = 1;
  out.run_id = "run";
  out.command_id = "command";
  out.policy_revision = revision;
  out.policy = std::move(policy);
  return out;
}

class FakeTarget : public ManagedPolicyTarget {
 public:
  explicit FakeTarget(std::optional<CommandNetworkAdmission> admission) : admission_(std::move(admission)) {}

  std::optional<CommandNetworkAdmission> policy_admission() override { return admission_; }
  std::optional<std::pair<CommandNetworkOwner, std::uint64_t>> policy_scope() override { return scope_; }
  std::vector<std::string> reach_dependencies() override { return dependencies_; }
  Status retire() override {
    retirements.fetch_add(1);
    if (effects_held.load() != 0) retired_under_effect.store(true);
    if (fail_retire.load()) return fail("terminal_stop_failed");
    return ok();
  }
  Status retire_destination(std::string_view host, std::uint16_t port) override {
    // A target whose own lock is taken answers busy; -1 stays busy.
    if (const int busy = busy_cuts.load(); busy != 0) {
      if (busy > 0) busy_cuts.fetch_sub(1);
      return fail("terminal_command_controls_unavailable");
    }
    std::lock_guard lock(mutex_);
    cut.emplace_back(std::string(host), port);
    return ok();
  }

  std::optional<std::pair<CommandNetworkOwner, std::uint64_t>> scope_;
  std::vector<std::string> dependencies_;
  std::atomic<int> retirements{0};
  std::atomic<bool> fail_retire{false};
  std::atomic<int> busy_cuts{0};
  // Raised by a test while it holds an effect, so a retirement that runs
  // meanwhile is seen.
  std::atomic<int> effects_held{0};
  std::atomic<bool> retired_under_effect{false};
  std::vector<std::pair<std::string, std::uint16_t>> cut;

 private:
  std::optional<CommandNetworkAdmission> admission_;
  std::mutex mutex_;
};

inline std::shared_ptr<FakeTarget> target_at(std::uint64_t revision, CommandNetworkOwner who = owner()) {
  return std::make_shared<FakeTarget>(admission(revision, std::move(who)));
}

inline std::string code(CommandPolicyError error) { return std::string(policy_error_code(error)); }

template <class T>
std::string code_of(const PolicyResult<T>& result) {
  return result ? std::string("ok") : code(result.error());
}

}  // namespace kelto::network_policy::testing
