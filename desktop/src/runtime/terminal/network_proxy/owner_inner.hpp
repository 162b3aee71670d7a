#pragma once

// The insides of a command proxy's owner, shared by the accept loop and
// the connection road; nothing outside the owner includes this.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kelto_core/sync.hpp"
#include "kelto_core/unique_fd.hpp"
#include "runtime/terminal/network_controls/requests.hpp"
#include "runtime/terminal/network_inspection/command_inspection.hpp"
#include "runtime/terminal/network_proxy/dns_worker.hpp"
#include "runtime/terminal/network_proxy/network_state.hpp"
#include "runtime/terminal/network_proxy/owner.hpp"

namespace kelto::network_proxy {

inline constexpr std::string_view kControlsUnavailable = "terminal_command_controls_unavailable";
inline constexpr std::string_view kStateUnavailable = "terminal_state_unavailable";

using Endpoint = std::pair<std::string, std::uint16_t>;

// How a thread of the owner ended: `finished` once its body returned,
// `panicked` when the body left by an exception (caught at the top, so the
// process lives on and the reaper can tell).
struct ThreadEnd {
  std::atomic<bool> finished{false};
  std::atomic<bool> panicked{false};
};

struct NativeOwner::Worker {
  std::optional<Endpoint> destination;
  std::optional<Endpoint> proxy;
  std::thread thread;
  std::shared_ptr<ThreadEnd> end;
  // Duplicates used only to shut the connection down from outside.
  UniqueFd stream;
  UniqueFd upstream;
};

struct NativeOwner::Resources {
  std::vector<ProxyFailure> failures;
  std::vector<ProxyFailure> reported;
  std::uint64_t next_id = 0;
  std::map<std::uint64_t, Worker> workers;
  UniqueFd listener;
};

struct OwnerThread {
  std::optional<std::thread> thread;
  std::shared_ptr<ThreadEnd> end;
};

struct NativeOwner::Inner {
  Inner(std::filesystem::path dns_executable, UniqueFd listener) : dns(std::move(dns_executable)) {
    auto table = resources.lock_ignoring_poison();
    table->failures.reserve(15);
    table->reported.reserve(15);
    table->listener = std::move(listener);
  }

  std::vector<std::string> reach_dependencies;
  CommandNetworkAdmission admission;
  std::optional<network_controls::requests::RequestPolicy> request_policy;
  std::shared_ptr<Upstream> upstream;
  std::shared_ptr<CommandNetworkState> state;
  std::shared_ptr<const network_inspection::CommandInspection> inspection;
  std::shared_ptr<network_policy::BrowserRestriction> browser_restriction;
  std::shared_ptr<const LaunchHelper> expected_helper;
  OwnerRevision owner_revision;
  CommandDeadline deadline;

  Guarded<DnsOwner> dns;
  Guarded<Resources> resources;
  Guarded<OwnerThread> owner_thread;
};

}  // namespace kelto::network_proxy
