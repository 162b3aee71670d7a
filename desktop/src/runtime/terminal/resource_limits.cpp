#include "runtime/terminal/resource_limits.hpp"

#include <pthread.h>
#include <sys/sysinfo.h>

#include <chrono>
#include <limits>
#include <list>
#include <mutex>
#include <utility>

namespace kelto::terminal {
namespace {

__extension__ typedef unsigned __int128 Wide;

struct Remembered {
  std::string revision;
  CommandResources resources;
};

// Oldest first; one entry per revision. A plain mutex cannot be poisoned
// here: nothing under it can fail half-way.
struct LaunchResources {
  std::mutex lock;
  std::list<Remembered> entries;
};

LaunchResources& launch_resources_list() {
  static LaunchResources list;
  return list;
}

void name_watch_thread() {
  char os_name[16] = {};
  kMemoryWatchThreadName.copy(os_name, sizeof os_name - 1);
  (void)::pthread_setname_np(::pthread_self(), os_name);
}

}  // namespace

void remember_launch_resources(std::string_view revision, const CommandResources& resources) {
  auto& list = launch_resources_list();
  std::lock_guard hold(list.lock);
  list.entries.remove_if([&](const Remembered& entry) { return entry.revision == revision; });
  list.entries.push_back({std::string(revision), resources});
  while (list.entries.size() > kRememberedResourcesLimit) list.entries.pop_front();
}

std::optional<CommandResources> launch_resources(std::string_view revision) {
  auto& list = launch_resources_list();
  std::lock_guard hold(list.lock);
  for (auto it = list.entries.rbegin(); it != list.entries.rend(); ++it) {
    if (it->revision == revision) return it->resources;
  }
  return std::nullopt;
}

std::uint64_t memory_limit_bytes(std::uint64_t memory_size, std::uint8_t percent) {
  const Wide quotient = static_cast<Wide>(memory_size) * percent / 100;
  if (quotient > std::numeric_limits<std::uint64_t>::max()) return std::numeric_limits<std::uint64_t>::max();
  return std::max<std::uint64_t>(static_cast<std::uint64_t>(quotient), 1);
}

std::optional<std::uint64_t> physical_memory_size() {
  struct sysinfo info {};
  if (::sysinfo(&info) != 0 || info.totalram == 0 || info.mem_unit == 0) return std::nullopt;
  const Wide size = static_cast<Wide>(info.totalram) * info.mem_unit;
  if (size > std::numeric_limits<std::uint64_t>::max()) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(size);
}

// ---------------------------------------------------------------- watch

std::unique_ptr<Watch> Watch::start(const platform::MemoryWatchAnchor& anchor, std::uint64_t limit_bytes) {
  return start(Target{.enforce = [anchor](std::uint64_t limit) { return anchor.enforce(limit); },
                      .verify = [leader = anchor.leader()] { return platform::verify_process_anchor(leader); }},
               limit_bytes);
}

std::unique_ptr<Watch> Watch::start(Target target, std::uint64_t limit_bytes) {
  std::unique_ptr<Watch> watch(new Watch());
  try {
    watch->thread_ = std::thread([target = std::move(target), limit_bytes, stop = watch->stop_, kills = watch->kills_,
                                  ended = watch->ended_] {
      name_watch_thread();
      while (!stop->load(std::memory_order_acquire)) {
        auto stopped = target.enforce(limit_bytes);
        // An enforcement error is not reported; only a leader that is gone
        // (or can no longer be told apart from a new process) ends the watch.
        if (!stopped && !target.verify()) break;
        if (stopped && *stopped) kills->fetch_add(1, std::memory_order_acq_rel);
        for (int step = 0; step < 10 && !stop->load(std::memory_order_acquire); ++step) {
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
      }
      ended->store(true, std::memory_order_release);
    });
  } catch (const std::system_error&) {
    return nullptr;
  }
  return watch;
}

Watch::~Watch() {
  stop_->store(true, std::memory_order_release);
  if (thread_.joinable()) thread_.join();
}

// ---------------------------------------------------------------- limits

std::optional<ShellResourceLimits> ShellResourceLimits::attach(const platform::MemoryWatchAnchor& anchor,
                                                               const CommandResources& resources) {
  if (resources.memory_limit_percent == 0) return std::nullopt;
  return attach(anchor, resources, physical_memory_size());
}

std::optional<ShellResourceLimits> ShellResourceLimits::attach(const platform::MemoryWatchAnchor& anchor,
                                                               const CommandResources& resources,
                                                               std::optional<std::uint64_t> memory_size) {
  if (resources.memory_limit_percent == 0 || !memory_size || *memory_size == 0) return std::nullopt;
  auto watch = Watch::start(anchor, memory_limit_bytes(*memory_size, resources.memory_limit_percent));
  if (!watch) return std::nullopt;
  return ShellResourceLimits(std::move(watch));
}

}  // namespace kelto::terminal
