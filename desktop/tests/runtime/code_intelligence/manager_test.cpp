// The language-server manager with a real server of our own on pipes: the
// round trip, what a result hands out, the bounds, and stopping servers that
// do not cooperate.

#include "runtime/code_intelligence/manager.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "runtime/code_intelligence/code_error.hpp"
#include "server_fixture.hpp"

namespace kelto::code_intelligence {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using Ms = std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

class CodeManager : public ::testing::Test {
 protected:
  kelto::testing::TempDir dir;
  fs::path workspace = dir / "project";
  std::unique_ptr<CodeIntelligenceManager> manager;

  void SetUp() override {
    fs::create_directories(workspace);
    manager = make_manager();
  }

  std::unique_ptr<CodeIntelligenceManager> make_manager(Ms write_limit = kWriteLimitTime) {
    ManagerOptions options;
    options.environment = desktop_environment(dir.path());
    options.write_time_limit = write_limit;
    return std::make_unique<CodeIntelligenceManager>(std::move(options));
  }

  fs::path sessions_base() const { return dir / "data" / "tmp" / "code-intelligence-sessions"; }

  std::size_t session_folders() const {
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator(sessions_base(), ec); !ec && it != fs::directory_iterator(); ++it) ++n;
    return n;
  }
};

TEST_F(CodeManager, EchoesFramedMessagesAndStopsTheServerWithItsGroup) {
  auto started = manager->start(server_request("s1", workspace, {"--pwd"}));
  ASSERT_TRUE(started.has_value()) << started.error().code();
  EXPECT_TRUE(started->running);
  EXPECT_EQ(started->session_id, "s1");
  const pid_t group = *manager->process_group("s1");

  // The server runs in the workspace, with a home of its own and the fixed
  // search path.
  auto hello = read_stdout(*manager, "s1", 1);
  const auto canonical_workspace = fs::canonical(workspace).native();
  EXPECT_NE(hello.find(canonical_workspace + "|" + sessions_base().native()), std::string::npos) << hello;
  EXPECT_NE(hello.find("/home|" + environment::fixed_search_path()), std::string::npos) << hello;
  EXPECT_EQ(session_folders(), 1u);

  auto written = manager->write("s1", framed("{\"id\":1}"));
  ASSERT_TRUE(written.has_value()) << written.error().code();
  EXPECT_TRUE(written->stdout_bytes.empty());
  EXPECT_EQ(read_stdout(*manager, "s1", framed("{\"id\":1}").size()), framed("{\"id\":1}"));

  // An empty write only reports the status.
  auto status = manager->write("s1", "");
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->running);

  auto stopped = manager->stop("s1");
  ASSERT_TRUE(stopped.has_value()) << stopped.error().code();
  EXPECT_FALSE(stopped->running);
  EXPECT_FALSE(stopped->exit_code.has_value());  // ended by SIGTERM
  EXPECT_FALSE(group_alive(group));
  EXPECT_EQ(session_folders(), 0u);
  EXPECT_EQ(manager->read("s1", 0).error().code(), code::kSessionMissing);
}

TEST_F(CodeManager, AServerThatExitsIsReapedAndItsOutputStillHandedOut) {
  ASSERT_TRUE(manager->start(server_request("s1", workspace)).has_value());
  ASSERT_TRUE(manager->write("s1", framed("hello") + framed("stderr:bye") + framed("exit:3")).has_value());
  std::string out, err;
  std::optional<std::int32_t> exit_code;
  for (int i = 0; i < 100; ++i) {
    auto r = manager->read("s1", 100);
    ASSERT_TRUE(r.has_value()) << r.error().code();
    out += r->stdout_bytes;
    err += r->stderr_bytes;
    if (!r->running) {
      exit_code = r->exit_code;
      break;
    }
  }
  EXPECT_EQ(out, framed("hello"));
  EXPECT_EQ(err, "bye");
  EXPECT_EQ(exit_code, 3);
  // Finished: its private folder is gone at once, the session stays until
  // stopped.
  EXPECT_EQ(session_folders(), 0u);
  auto again = manager->read("s1", 0);
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->running);
  EXPECT_EQ(again->exit_code, 3);
  ASSERT_TRUE(manager->stop("s1").has_value());
}

TEST_F(CodeManager, StandardErrorAloneWaitsForTheWholeTimeOut) {
  ASSERT_TRUE(manager->start(server_request("s1", workspace)).has_value());
  ASSERT_TRUE(manager->write("s1", framed("stderr:diagnostic")).has_value());
  std::this_thread::sleep_for(Ms(100));
  const auto begun = Clock::now();
  auto r = manager->read("s1", 300);
  ASSERT_TRUE(r.has_value());
  EXPECT_GE(Clock::now() - begun, Ms(290));
  EXPECT_EQ(r->stderr_bytes, "diagnostic");
  EXPECT_TRUE(r->stdout_bytes.empty());

  // A time-out of 0 answers at once with whatever is there.
  ASSERT_TRUE(manager->write("s1", framed("stderr:more")).has_value());
  std::this_thread::sleep_for(Ms(100));
  auto now = manager->read("s1", 0);
  ASSERT_TRUE(now.has_value());
  EXPECT_EQ(now->stderr_bytes, "more");
}

TEST_F(CodeManager, TenMebibytesAreCutToTheNewestEightAndHandedOutInPieces) {
  ASSERT_TRUE(manager->start(server_request("s1", workspace)).has_value());
  ASSERT_TRUE(manager->write("s1", framed("flood:" + std::to_string(10u << 20)) + framed("exit:0")).has_value());
  // Let the whole flood land before the first read.
  for (int i = 0; i < 200; ++i) {
    auto status = manager->write("s1", "");
    if (!status || !status->running) break;
    std::this_thread::sleep_for(Ms(20));
  }
  std::this_thread::sleep_for(Ms(100));
  auto first = manager->read("s1", 0);
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->output_truncated);
  EXPECT_EQ(first->stdout_bytes.size(), kStdoutPerResult);
  std::size_t total = first->stdout_bytes.size();
  for (int i = 0; i < 10; ++i) {
    auto next = manager->read("s1", 0);
    ASSERT_TRUE(next.has_value());
    EXPECT_FALSE(next->output_truncated);
    EXPECT_LE(next->stdout_bytes.size(), kStdoutPerResult);
    total += next->stdout_bytes.size();
    if (next->stdout_bytes.empty()) break;
  }
  EXPECT_EQ(total, terminal::kCodeOutputLimit);
}

TEST_F(CodeManager, AServerIgnoringSigtermIsKilledAfterTheGrace) {
  ASSERT_TRUE(manager->start(server_request("s1", workspace, {"--ignore-term", "--hello"})).has_value());
  // Wait until the handler is in place.
  for (int i = 0; i < 100; ++i) {
    auto r = manager->read("s1", 50);
    if (r && !r->stderr_bytes.empty()) break;
  }
  const pid_t group = *manager->process_group("s1");
  const auto begun = Clock::now();
  auto stopped = manager->stop("s1");
  ASSERT_TRUE(stopped.has_value()) << stopped.error().code();
  EXPECT_GE(Clock::now() - begun, Ms(1900));
  EXPECT_FALSE(stopped->running);
  EXPECT_FALSE(group_alive(group));
}

// A server that no longer reads its input must not hold the manager: the
// write gives up within its limit, ends the server's input, and the stop
// that follows does not wait on it.
TEST_F(CodeManager, AWriteIntoAServerThatStoppedReadingGivesUpAndEndsItsInput) {
  manager = make_manager(Ms(300));
  ASSERT_TRUE(manager->start(server_request("s1", workspace)).has_value());
  ASSERT_TRUE(manager->write("s1", framed("stop-reading")).has_value());
  const std::string block(kWriteLimit, 'x');
  std::optional<std::string> refused;
  const auto begun = Clock::now();
  for (int i = 0; i < 8 && !refused; ++i) {
    auto r = manager->write("s1", block);
    if (!r) refused = r.error().code();
  }
  EXPECT_EQ(refused, code::kInputFailed);
  EXPECT_LT(Clock::now() - begun, Ms(3000));
  // The input is closed: no later bytes could continue a cut message.
  const auto again = Clock::now();
  EXPECT_EQ(manager->write("s1", "x").error().code(), code::kInputFailed);
  EXPECT_LT(Clock::now() - again, Ms(100));
  auto stopped = manager->stop("s1");
  ASSERT_TRUE(stopped.has_value()) << stopped.error().code();
}

TEST_F(CodeManager, BoundsAndIdentifiersAreCheckedBeforeAnythingRuns) {
  const struct {
    std::string id;
    std::string_view code;
  } ids[] = {{"", code::kRequestInvalid},
             {std::string(257, 'a'), code::kRequestInvalid},
             {"a\x1f", code::kRequestInvalid},
             {"a\x7f", code::kRequestInvalid},
             {std::string(256, 'a'), code::kSessionMissing}};
  for (const auto& row : ids) {
    EXPECT_EQ(manager->read(row.id, 0).error().code(), row.code) << row.id.size();
    EXPECT_EQ(manager->write(row.id, "").error().code(), row.code);
    EXPECT_EQ(manager->stop(row.id).error().code(), row.code);
  }
  ASSERT_TRUE(manager->start(server_request("s1", workspace)).has_value());
  EXPECT_EQ(manager->read("s1", kReadTimeoutLimitMs + 1).error().code(), code::kRequestInvalid);
  EXPECT_EQ(manager->write("s1", std::string(kWriteLimit + 1, 'x')).error().code(), code::kRequestInvalid);
  EXPECT_EQ(manager->start(server_request("s1", workspace)).error().code(), code::kSessionAlreadyExists);

  for (int i = 2; i <= 8; ++i) {
    ASSERT_TRUE(manager->start(server_request("s" + std::to_string(i), workspace)).has_value()) << i;
  }
  const auto folders = session_folders();
  EXPECT_EQ(manager->start(server_request("s9", workspace)).error().code(), code::kSessionLimitReached);
  EXPECT_EQ(session_folders(), folders);  // nothing made, nothing started
  ASSERT_TRUE(manager->stop_all().has_value());
  EXPECT_EQ(session_folders(), 0u);
  EXPECT_EQ(manager->stop("s1").error().code(), code::kSessionMissing);
}

TEST_F(CodeManager, WorkspaceStopsNeedOwnersAndPoliciesNeedARegistry) {
  ASSERT_TRUE(manager->start(server_request("s1", workspace)).has_value());
  CommandNetworkOwner owner{.profile_id = "p", .account_id = "a", .tenant_id = "t", .workspace_id = "w"};
  // An unowned server in the root: nothing is stopped.
  EXPECT_EQ(manager->stop_workspace(owner, workspace.native()).error().code(), code::kSandboxUnavailable);
  auto status = manager->write("s1", "");
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->running);
  auto other = manager->stop_workspace_count(owner, (dir / "elsewhere").native());
  EXPECT_EQ(other.error().code(), code::kRequestInvalid);  // does not resolve
  fs::create_directories(dir / "elsewhere");
  EXPECT_EQ(manager->stop_workspace_count(owner, (dir / "elsewhere").native()).value(), 0u);
  EXPECT_EQ(manager->stop_workspace_count({.profile_id = " p", .account_id = "a", .tenant_id = "t", .workspace_id = "w"},
                                          workspace.native())
                .error()
                .code(),
            code::kRequestInvalid);

  auto request = server_request("s2", workspace);
  request.policy = runtime_control::CodeToolPolicy{.owner = owner, .runtime_session_id = "r", .controls = {}};
  EXPECT_EQ(manager->start(request).error().code(), code::kRequestInvalid);  // not sandboxed, controls not set
  request.sandbox = true;
  request.policy->controls.read_only = true;
  request.policy->controls.deny_network = true;
  // Admitted as a policy, but with no registry to hold it, never put in
  // force.
  EXPECT_EQ(manager->start(request).error().code(), code::kSandboxUnavailable);
}

}  // namespace
}  // namespace kelto::code_intelligence
