#pragma once

// The resource limits a runtime asked for under a user environment, and the
// memory watch that applies its memory share to a shell launched with that
// environment. Every failure here lowers protection instead of failing a
// command: no remembered entry, no readable memory size, no thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "kelto_core/result.hpp"
#include "kelto_platform/process_control.hpp"
#include "runtime/channel/families/local_tools/terminal_records.hpp"

namespace kelto::terminal {

using runtime_control::CommandResources;

inline constexpr std::size_t kRememberedResourcesLimit = 64;
inline constexpr std::string_view kMemoryWatchThreadName = "kelto-terminal-memory";

// Remembers `resources` for the user-environment revision, replacing what
// was remembered for it; the oldest of more than 64 revisions is forgotten.
// The list belongs to the process and outlives every manager.
void remember_launch_resources(std::string_view revision, const CommandResources& resources);
// The newest resources remembered for the revision.
[[nodiscard]] std::optional<CommandResources> launch_resources(std::string_view revision);

// size × percent ÷ 100 rounded down, at least 1 and at most the largest
// 64-bit value.
[[nodiscard]] std::uint64_t memory_limit_bytes(std::uint64_t memory_size, std::uint8_t percent);
// The machine's physical memory in bytes; nothing when unknown.
[[nodiscard]] std::optional<std::uint64_t> physical_memory_size();

// One memory-watch thread: once a second it enforces the limit on the
// session's members and counts the programs it stopped. It ends on its own
// once the session's leader is gone; destroying the watch stops it within
// one 100 ms step or one enforcement.
class Watch {
 public:
  // What the thread does once a second; tests replace the real anchor.
  struct Target {
    std::function<Result<bool>(std::uint64_t)> enforce;
    std::function<Status()> verify;
  };
  [[nodiscard]] static std::unique_ptr<Watch> start(const platform::MemoryWatchAnchor& anchor,
                                                    std::uint64_t limit_bytes);
  [[nodiscard]] static std::unique_ptr<Watch> start(Target target, std::uint64_t limit_bytes);
  ~Watch();
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  // Programs stopped so far.
  [[nodiscard]] std::uint64_t kills() const { return kills_->load(std::memory_order_acquire); }
  // Whether the thread has left its loop (its leader is gone).
  [[nodiscard]] bool ended() const { return ended_->load(std::memory_order_acquire); }

 private:
  Watch() = default;
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<std::uint64_t>> kills_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<bool>> ended_ = std::make_shared<std::atomic<bool>>(false);
  std::thread thread_;
};

// The limits a shell session holds: its watch, and how many stopped
// programs were last reported as a finding.
class ShellResourceLimits {
 public:
  // A watch only for a memory share and a known memory size; else none.
  [[nodiscard]] static std::optional<ShellResourceLimits> attach(const platform::MemoryWatchAnchor& anchor,
                                                                 const CommandResources& resources);
  [[nodiscard]] static std::optional<ShellResourceLimits> attach(const platform::MemoryWatchAnchor& anchor,
                                                                 const CommandResources& resources,
                                                                 std::optional<std::uint64_t> memory_size);

  [[nodiscard]] const Watch& watch() const { return *watch_; }
  [[nodiscard]] std::uint64_t reported() const { return reported_; }
  void set_reported(std::uint64_t count) { reported_ = count; }

 private:
  explicit ShellResourceLimits(std::unique_ptr<Watch> watch) : watch_(std::move(watch)) {}
  std::unique_ptr<Watch> watch_;
  std::uint64_t reported_ = 0;
};

}  // namespace kelto::terminal
