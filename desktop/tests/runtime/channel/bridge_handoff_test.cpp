// The launcher's secret hand-off and the one-time terminal secrets.

#include <poll.h>
#include <unistd.h>

#include <chrono>

#include "bridge_support.hpp"
#include "runtime/channel/bridge_inner.hpp"
#include "runtime/channel/bridge/launcher_handoff.hpp"

namespace kelto::runtime_control::testing {
namespace {

namespace rc = runtime::controller;
using Clock = TerminalSecretStore::Clock;

// Everything the read end gives until the writer closes it (10 s at most).
std::string read_until_closed(int fd) {
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

std::map<std::string, std::string> as_map(const rc::SecretHandoff& handoff) {
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : handoff) out.emplace(name, std::string(value.reveal()));
  return out;
}

TEST(BridgeTerminalSecrets, StoredOnceForItsRequest) {
  BridgeFixture fixture;
  auto bridge = fixture.start();
  ASSERT_TRUE(bridge);
  const auto consume = [&](const std::string& id, const std::string& request, Clock::time_point now = Clock::now()) {
    auto store = bridge->inner()->terminal_secrets.lock("x");
    return (*store)->consume(id, request, now);
  };

  struct Case {
    std::string request_id;
    std::string password;
    std::string code;  // empty: stored
  };
  const std::vector<Case> cases = {
      {std::string(256, 'r'), "pw", ""},
      {std::string(257, 'r'), "pw", "terminal_elevation_secret_invalid"},
      {"", "pw", "terminal_elevation_secret_invalid"},
      {"with\ttab", "pw", "terminal_elevation_secret_invalid"},
      {"request", "   ", "terminal_elevation_secret_invalid"},
      {"request", std::string(65536, 'p'), "terminal_elevation_secret_invalid"},
      {"request", "pass\x7fword", "terminal_elevation_secret_invalid"},
  };
  for (const auto& c : cases) {
    auto stored = bridge->store_one_time_terminal_secret(c.request_id, c.password);
    if (c.code.empty()) {
      ASSERT_TRUE(stored) << stored.error();
      EXPECT_EQ(stored->size(), 64u);
      EXPECT_EQ(consume(*stored, c.request_id)->reveal(), c.password + "\n");
      // Taken exactly once.
      EXPECT_FALSE(consume(*stored, c.request_id));
    } else {
      ASSERT_FALSE(stored);
      EXPECT_EQ(stored.error(), c.code);
    }
  }

  // A newer secret replaces the older one, even when the newer is refused.
  auto first = bridge->store_one_time_terminal_secret("approval", "first");
  auto second = bridge->store_one_time_terminal_secret("approval", "second");
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(consume(*first, "approval"));
  auto third = bridge->store_one_time_terminal_secret("approval", "third");
  ASSERT_TRUE(third);
  EXPECT_EQ(bridge->store_one_time_terminal_secret("approval", " ").error(), "terminal_elevation_secret_invalid");
  EXPECT_FALSE(consume(*third, "approval"));

  // Another request's identifier, and a late one, consume nothing.
  auto kept = bridge->store_one_time_terminal_secret("approval-2", "kept");
  ASSERT_TRUE(kept);
  EXPECT_FALSE(consume(*kept, "approval-3"));
  auto expiring = bridge->store_one_time_terminal_secret("approval-4", "late");
  ASSERT_TRUE(expiring);
  EXPECT_FALSE(consume(*expiring, "approval-4", Clock::now() + std::chrono::seconds(61)));
  EXPECT_TRUE(bridge->stop());
}

TEST(BridgeLauncherHandoff, SecretsLeaveTheCommand) {
  BridgeFixture fixture;
  auto bridge = fixture.start();
  ASSERT_TRUE(bridge);
  platform::SpawnOptions command;
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"PATH", "/usr/bin"},
           {"HOME", "/home/someone"},
           {"KELTO_RUNTIME_CONTROL_ENDPOINT", "http://127.0.0.1:1"},
           {"KELTO_RUNTIME_CONTROL_TOKEN", "lane-token"},
           {"my_api_key", "lower-case-key"},
           {"SERVICE_PASSWORD", "pw"},
           {"KELTO_AUTH_HEADER", "auth"},
           {"KELTO_CONNECTOR_WIDGET_NATIVE_TOKEN", "inherited-widget-token"},
           {"kelto_connector_widget_other", "inherited"},
           {"BINARY_TOKEN", "\xff\xfe"},
           {"KELTO_RUNTIME_WORKER_HTTP_AUTHORITY_KEY", "stale"},
       }) {
    command.environment.set(name, value);
  }
  auto handoff = bridge->prepare_launcher_secret_handoff(command);
  const auto map = as_map(handoff);
  EXPECT_EQ(map, (std::map<std::string, std::string>{
                     {"KELTO_AUTH_HEADER", "auth"},
                     {"KELTO_RUNTIME_CONTROL_TOKEN", "lane-token"},
                     {"KELTO_RUNTIME_WORKER_HTTP_AUTHORITY_KEY",
                      std::string(bridge->inner()->worker_http_authority_key.reveal())},
                     {"SERVICE_PASSWORD", "pw"},
                     {"my_api_key", "lower-case-key"},
                 }));
  // Sorted by name, bytewise.
  for (std::size_t i = 1; i < handoff.size(); ++i) EXPECT_LT(handoff[i - 1].first, handoff[i].first);

  const auto& env = command.environment;
  EXPECT_EQ(env.get("PATH"), "/usr/bin");
  EXPECT_EQ(env.get("HOME"), "/home/someone");
  EXPECT_EQ(env.get("KELTO_RUNTIME_CONTROL_ENDPOINT"), "http://127.0.0.1:1");
  // A value that is not text cannot travel as JSON text: it stays.
  EXPECT_EQ(env.get("BINARY_TOKEN"), "\xff\xfe");
  for (auto name : {"KELTO_RUNTIME_CONTROL_TOKEN", "my_api_key", "SERVICE_PASSWORD", "KELTO_AUTH_HEADER",
                    "KELTO_CONNECTOR_WIDGET_NATIVE_TOKEN", "kelto_connector_widget_other",
                    "KELTO_RUNTIME_WORKER_HTTP_AUTHORITY_KEY"}) {
    EXPECT_FALSE(env.contains(name)) << name;
  }
  EXPECT_EQ(env.get("KELTO_SECRET_HANDOFF"), "stdin-json-v1");
  EXPECT_EQ(command.stdin_mode, platform::Stdio::pipe);
  EXPECT_TRUE(bridge->stop());
}

TEST(BridgeLauncherHandoff, WidgetSecretsOnlyWithABindingAndAHandoff) {
  BridgeFixture fixture;
  auto bridge = fixture.start("session-1");
  ASSERT_TRUE(bridge);
  const auto prepared = [&] {
    platform::SpawnOptions command;
    return as_map(bridge->prepare_launcher_secret_handoff(command));
  };
  const std::string token(40, 't');
  // A hand-off without a configured backend is not given to the launcher.
  ASSERT_TRUE(bridge->install_connector_widget_handoff({"127.0.0.1:9100", SecretString(token)}));
  EXPECT_FALSE(prepared().contains("KELTO_CONNECTOR_WIDGET_NATIVE_TOKEN"));

  auto backend = development_backend(fixture.dir.path(), "session-1");
  ASSERT_TRUE(bridge->configure_connector_widget_backend(backend.spec));
  auto map = prepared();
  EXPECT_EQ(map["KELTO_CONNECTOR_WIDGET_NATIVE_ENDPOINT"], "127.0.0.1:9100");
  EXPECT_EQ(map["KELTO_CONNECTOR_WIDGET_NATIVE_TOKEN"], token);
  EXPECT_TRUE(map.contains("KELTO_RUNTIME_WORKER_HTTP_AUTHORITY_KEY"));

  bridge->inner()->stopping.store(true);
  map = prepared();
  EXPECT_FALSE(map.contains("KELTO_CONNECTOR_WIDGET_NATIVE_TOKEN"));
  EXPECT_TRUE(map.contains("KELTO_RUNTIME_WORKER_HTTP_AUTHORITY_KEY"));
  EXPECT_TRUE(bridge->stop());
}

TEST(BridgeLauncherHandoff, DeliveredAsOneSortedObjectThenClosed) {
  struct Case {
    rc::SecretHandoff handoff;
    std::string text;
  };
  std::vector<Case> cases;
  cases.push_back({{}, "{}"});
  {
    rc::SecretHandoff handoff;
    handoff.emplace_back("Z_TOKEN", SecretString("z"));
    handoff.emplace_back("A_TOKEN", SecretString("quote\" and \\ and \n"));
    cases.push_back({std::move(handoff), R"({"A_TOKEN":"quote\" and \\ and \n","Z_TOKEN":"z"})"});
  }
  for (auto& c : cases) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    UniqueFd read_end(fds[0]);
    ASSERT_TRUE(launcher_handoff::deliver(UniqueFd(fds[1]), std::move(c.handoff)));
    EXPECT_EQ(read_until_closed(read_end.get()), c.text);
  }
  EXPECT_EQ(launcher_handoff::deliver(UniqueFd(), {}).error(), "managed_secret_handoff_failed");

  // A child that went away before reading does not take the desktop along.
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[0]);
  rc::SecretHandoff handoff;
  handoff.emplace_back("A_TOKEN", SecretString("a"));
  ASSERT_TRUE(launcher_handoff::deliver(UniqueFd(fds[1]), std::move(handoff)));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

}  // namespace
}  // namespace kelto::runtime_control::testing
