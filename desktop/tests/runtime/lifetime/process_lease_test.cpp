#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "kelto_core/files.hpp"
#include "kelto_platform/process.hpp"
#include "kelto_test_support/temp_dir.hpp"
#include "runtime/lifetime/managed_process_lease.hpp"

namespace kelto::managed_process_lease {
namespace {

namespace fs = std::filesystem;

// A stand-in for the vault's supervisor: a real process leading its own group.
class Vault {
 public:
  explicit Vault(bool own_group = true) {
    platform::SpawnOptions options;
    options.program = "/bin/sleep";
    options.args = {"30"};
    options.new_process_group = own_group;
    pid_ = platform::spawn(options).value().pid;
  }
  ~Vault() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  [[nodiscard]] pid_t pid() const { return pid_; }
  [[nodiscard]] pid_t group() const { return platform::read_process_stat(pid_).value().process_group; }

 private:
  pid_t pid_;
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_file(const fs::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

std::size_t entries_in(const fs::path& dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator{}));
}

TEST(ProcessLease, StateDirectoryComesFromTheEnvironment) {
  EXPECT_EQ(configured_managed_process_state_dir(Environment{}), std::nullopt);
  EXPECT_EQ(configured_managed_process_state_dir(Environment::from_entries({"KELTO_APP_STATE_DIR="})),
            std::nullopt);
  EXPECT_EQ(configured_managed_process_state_dir(
                Environment::from_entries({"KELTO_APP_STATE_DIR=/var/state"})),
            fs::path("/var/state/managed_processes"));
}

TEST(ProcessLease, WritesAnOwnerOnlyLeaseOnce) {
  kelto::testing::TempDir tmp;
  auto dir = tmp / "state" / "managed_processes";
  Vault vault;
  auto lease = ManagedProcessLease::persist_vault(dir, vault.pid(), vault.group(), "  http://127.0.0.1:8200 \n");
  ASSERT_TRUE(lease) << lease.error();
  EXPECT_EQ(lease->path(), dir / "vault.json");
  const auto& r = lease->record();
  EXPECT_EQ(r.owner_pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(r.pid, static_cast<std::uint32_t>(vault.pid()));
  EXPECT_EQ(r.pgid, vault.pid());
  // Inside a container the session's leader can lie outside the pid
  // namespace; its id then reads 0 and the lease records it as unknown.
  const pid_t sid = ::getsid(0);
  const std::string sid_json = sid > 0 ? std::to_string(sid) : "null";
  if (sid > 0) {
    EXPECT_EQ(r.sid, sid);
  } else {
    EXPECT_EQ(r.sid, std::nullopt);
  }
  EXPECT_EQ(r.endpoint, "http://127.0.0.1:8200");
  auto now = static_cast<std::uint64_t>(std::time(nullptr));
  EXPECT_LE(r.process_start_time, now);
  EXPECT_GE(r.process_start_time + 60, now);

  std::string expected = "{\"service_id\":\"vault\",\"owner_pid\":" + std::to_string(::getpid()) +
                         ",\"owner_process_start_time\":" + std::to_string(r.owner_process_start_time) +
                         ",\"pid\":" + std::to_string(vault.pid()) + ",\"pgid\":" +
                         std::to_string(vault.pid()) + ",\"sid\":" + sid_json +
                         ",\"termination_mode\":\"process_group\",\"endpoint\":\"http://127.0.0.1:8200\","
                         "\"process_start_time\":" + std::to_string(r.process_start_time) + "}\n";
  EXPECT_EQ(read_file(lease->path()), expected);
  struct stat st {};
  ASSERT_EQ(::stat(lease->path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(entries_in(dir), 1u);  // no temporary file left

  // An existing lease is never overwritten, and nothing is left behind.
  auto again = ManagedProcessLease::persist_vault(dir, vault.pid(), vault.group(), "http://other");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), kLeaseUnavailable);
  EXPECT_EQ(read_file(lease->path()), expected);
  EXPECT_EQ(entries_in(dir), 1u);

  EXPECT_TRUE(lease->clear_if_current());
  EXPECT_FALSE(fs::exists(lease->path()));
  EXPECT_TRUE(lease->clear_if_current());  // already gone
}

TEST(ProcessLease, RefusesLeasesItCouldNotStandBy) {
  kelto::testing::TempDir tmp;
  auto dir = tmp / "leases";
  Vault vault;
  Vault shared(false);  // in the desktop's own group
  struct Case {
    std::string name;
    pid_t pid;
    pid_t group;
    std::string endpoint;
  };
  const Case cases[] = {
      {"blank endpoint", vault.pid(), vault.group(), " \t\n"},
      {"pid 1", 1, 1, "http://e"},
      {"group not the vault's", vault.pid(), vault.group() + 1, "http://e"},
      {"group below 2", vault.pid(), 1, "http://e"},
      {"the desktop's own group", shared.pid(), ::getpgrp(), "http://e"},
  };
  for (const auto& c : cases) {
    auto lease = ManagedProcessLease::persist_vault(dir, c.pid, c.group, c.endpoint);
    ASSERT_FALSE(lease) << c.name;
    EXPECT_EQ(lease.error(), kLeaseUnavailable) << c.name;
    EXPECT_FALSE(fs::exists(dir)) << c.name;  // refused before touching the disk
  }
}

TEST(ProcessLease, RetriesTheStartTimeBeforeGivingUp) {
  platform::SpawnOptions options;
  options.program = "/bin/true";
  pid_t gone = platform::spawn(options).value().pid;
  ::waitpid(gone, nullptr, 0);
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(process_start_time_with_retry(gone), std::nullopt);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(400));

  kelto::testing::TempDir tmp;
  EXPECT_FALSE(ManagedProcessLease::persist_vault(tmp / "leases", gone, gone, "http://e"));
  EXPECT_FALSE(fs::exists(tmp / "leases"));
  EXPECT_TRUE(process_start_time_with_retry(::getpid()));
}

TEST(ProcessLease, ClearsOnlyItsOwnLaunch) {
  kelto::testing::TempDir tmp;
  auto dir = tmp / "leases";
  Vault vault;
  auto lease = ManagedProcessLease::persist_vault(dir, vault.pid(), vault.group(), "http://e").value();
  const auto& r = lease.record();
  auto line = [&](std::uint32_t owner_pid, std::uint64_t owner_start, std::string extra) {
    return "{\"service_id\":\"vault\",\"owner_pid\":" + std::to_string(owner_pid) +
           ",\"owner_process_start_time\":" + std::to_string(owner_start) +
           ",\"pid\":" + std::to_string(r.pid) + extra +
           ",\"termination_mode\":\"process_group\",\"endpoint\":\"http://e\",\"process_start_time\":" +
           std::to_string(r.process_start_time) + "}";
  };
  struct Case {
    std::string name;
    std::string content;
    bool cleared;
  };
  const Case cases[] = {
      {"another owner", line(r.owner_pid + 1, r.owner_process_start_time, ""), false},
      {"an earlier owner start", line(r.owner_pid, r.owner_process_start_time - 1, ""), false},
      {"not json", "{\"service_id\":", false},
      {"trailing text", line(r.owner_pid, r.owner_process_start_time, "") + " x", false},
      {"too large", line(r.owner_pid, r.owner_process_start_time, "") + std::string(65'537, ' '),
       false},
      {"extra keys, no group or session",
       line(r.owner_pid, r.owner_process_start_time, ",\"note\":[1,2],\"future\":{}"), true},
      {"null group and session",
       line(r.owner_pid, r.owner_process_start_time, ",\"pgid\":null,\"sid\":null") + "\n\n", true},
  };
  for (const auto& c : cases) {
    write_file(lease.path(), c.content);
    auto status = lease.clear_if_current();
    EXPECT_EQ(status.has_value(), c.cleared) << c.name;
    EXPECT_EQ(fs::exists(lease.path()), !c.cleared) << c.name;
    if (!c.cleared) {
      EXPECT_EQ(status.error(), kLeaseUnavailable);
      EXPECT_EQ(read_file(lease.path()), c.content) << c.name;
    }
  }
}

}  // namespace
}  // namespace kelto::managed_process_lease
