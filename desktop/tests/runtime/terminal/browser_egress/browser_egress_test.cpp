// A browser task host's egress: the launch checks against a real registry
// with a task network, the task context the launch accepts, and the host's
// environment and command line around a real reserved loopback listener.
#include "runtime/terminal/browser_egress/browser_egress.hpp"

#include <arpa/inet.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../network_policy/policy_fixture.hpp"
#include "kelto_core/record.hpp"

namespace kelto::browser_egress {
namespace {

using network_policy::testing::admission;
using network_policy::testing::hex_id;

const std::vector<std::string> kOrigins = {"https://a.example", "https://b.example:8443"};
const std::string kRevision = hex_id(7);

template <class T>
std::string reason(const Result<T>& result) {
  return result ? "" : result.error().code();
}

// A registry whose task network "task" (runs "task" and "run") is active,
// and the stamped admission of run "run".
class EgressLaunch : public ::testing::Test {
 protected:
  void SetUp() override {
    auto member = admission(1);
    member.run_id = "run";
    auto ticket = manager.registry.prepare_task_network(member, "task", {"task", "run"}, kOrigins);
    ASSERT_TRUE(ticket);
    this->ticket = *ticket;
    ASSERT_TRUE(manager.registry.retire_task_network(*ticket));
    ASSERT_TRUE(manager.registry.authorize_task_network(*ticket, [](const auto&, const auto&, const auto&) {
      return true;
    }));
    ASSERT_TRUE(manager.registry.activate_task_network(*ticket));
    auto epoch = manager.registry.task_admission_stamp(*ticket, member);
    ASSERT_TRUE(epoch);
    member.task_epoch = *epoch;
    stamped = member;
    manager.environment.owner_revision = [](std::string_view session) -> std::optional<std::string> {
      if (session == "runtime") return kRevision;
      return std::nullopt;
    };
  }

  Result<BrowserEgressLaunch> launch(CommandNetworkAdmission a, std::vector<std::string> origins = kOrigins) {
    return browser_egress_launch(manager, std::move(a), std::move(origins), std::nullopt);
  }

  TaskContextConfig context() const {
    TaskContextConfig out;
    out.profile_id = stamped.owner.profile_id;
    out.chat_id = "chat";
    out.root_task_id = "task";
    out.proxy_port = 1;
    out.approved_origins = kOrigins;
    out.cookie_target = task_network::TaskCookieTarget{.transfer_id = std::string(32, 'a'), .host_generation = 3};
    out.authorized_members = {{.run_id = "task", .chat_id = "chat"}, {.run_id = "run", .chat_id = "chat"}};
    return out;
  }

  EgressManager manager;
  network_policy::TaskPolicyTicket ticket;
  CommandNetworkAdmission stamped;
};

TEST_F(EgressLaunch, ChecksTheAdmissionInOrder) {
  struct Case {
    const char* name;
    std::function<void(CommandNetworkAdmission&, std::vector<std::string>&, EgressManager&)> change;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"stamped", [](auto&, auto&, auto&) {}, ""},
      {"invalid admission", [](auto& a, auto&, auto&) { a.run_id.clear(); }, "browser_task_policy_invalid"},
      {"invalid admission before the owner",
       [](auto& a, auto&, auto& m) {
         a.command_id = " x";
         m.environment.owner_revision = nullptr;
       },
       "browser_task_policy_invalid"},
      {"no owner revision", [](auto& a, auto&, auto&) { a.runtime_session_id = "elsewhere"; },
       "browser_task_network_owner_unavailable"},
      {"owner changed", [](auto& a, auto&, auto&) { a.native_owner_revision = hex_id(8); },
       "browser_task_network_owner_changed"},
      {"not stamped", [](auto& a, auto&, auto&) { a.task_epoch.reset(); }, "browser_task_revoked"},
      {"another epoch", [](auto& a, auto&, auto&) { a.task_epoch = hex_id(9); }, "browser_task_revoked"},
      {"origins refused", [](auto&, auto& o, auto&) { o = {"http://a.example"}; }, "browser_task_policy_invalid"},
      {"no origins", [](auto&, auto& o, auto&) { o.clear(); }, "browser_task_policy_invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = stamped;
    auto origins = kOrigins;
    EgressManager m = manager;
    c.change(a, origins, m);
    const auto made = browser_egress_launch(m, a, origins, std::nullopt);
    EXPECT_EQ(reason(made), c.code);
    if (made) {
      EXPECT_EQ(made->admission(), stamped);
      EXPECT_EQ(made->approved_origins(), kOrigins);
      EXPECT_FALSE(made->task_context());
    }
  }
}

TEST_F(EgressLaunch, ARevokedTaskRefusesItsBrowser) {
  ASSERT_TRUE(launch(stamped));
  ASSERT_TRUE(manager.registry.revoke_task_network(ticket));
  EXPECT_EQ(reason(launch(stamped)), "browser_task_revoked");
}

TEST_F(EgressLaunch, AcceptsOneTaskContextOfItsOwnTask) {
  struct Case {
    const char* name;
    std::function<void(TaskContextConfig&)> change;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"the task's own", [](auto&) {}, ""},
      {"no cookie target", [](auto& c) { c.cookie_target.reset(); }, "browser_task_scope_changed"},
      {"no member", [](auto& c) { c.authorized_members.clear(); }, "browser_task_scope_changed"},
      {"another profile", [](auto& c) { c.profile_id = "other"; }, "browser_task_scope_changed"},
      {"the run not authorised", [](auto& c) { c.authorized_members.pop_back(); }, "browser_task_scope_changed"},
      {"other origins", [](auto& c) { c.approved_origins = {"https://a.example"}; }, "browser_task_scope_changed"},
      {"the origins in another order",
       [](auto& c) { c.approved_origins = {"https://b.example:8443", "https://a.example"}; },
       "browser_task_scope_changed"},
      {"invalid context", [](auto& c) { c.proxy_port = 0; }, "browser_task_policy_invalid"},
      {"invalid cookie target", [](auto& c) { c.cookie_target->host_generation = 0; }, "browser_task_policy_invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto made = launch(stamped);
    ASSERT_TRUE(made);
    auto given = context();
    c.change(given);
    const auto with = std::move(*made).supported_task_context(given);
    EXPECT_EQ(reason(with), c.code);
    if (with) {
      EXPECT_EQ(with->task_context(), given);
    }
  }

  auto once = launch(stamped);
  ASSERT_TRUE(once);
  auto with = std::move(*once).supported_task_context(context());
  ASSERT_TRUE(with);
  EXPECT_EQ(reason(std::move(*with).supported_task_context(context())), "browser_task_scope_changed");
}

sockaddr_in control_v4(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

sockaddr_in6 control_v6(std::uint16_t port, std::uint32_t scope) {
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  address.sin6_port = htons(port);
  address.sin6_scope_id = scope;
  return address;
}

class EgressReservation : public EgressLaunch {
 protected:
  BrowserEgressReservation reserve(bool with_context, ControlAddress control = control_v4(4000)) {
    auto made = launch(stamped);
    EXPECT_TRUE(made);
    if (with_context) {
      made = std::move(*made).supported_task_context(context());
      EXPECT_TRUE(made);
    }
    auto listener = network_proxy::ReservedListener::reserve();
    EXPECT_TRUE(listener) << reason(listener);
    return BrowserEgressReservation(std::move(*made), std::move(*listener), "(version 1)(deny default)", control);
  }

  static std::vector<std::string> switches(const BrowserEgressReservation& reservation) {
    return {"--proxy-server=http://127.0.0.1:" + std::to_string(reservation.listener().port()),
            "--proxy-bypass-list=<-loopback>",
            "--disable-quic",
            "--force-webrtc-ip-handling-policy=disable_non_proxied_udp",
            "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
            "--disable-background-networking"};
  }
};

TEST_F(EgressReservation, CommandLines) {
  const std::filesystem::path host = "/opt/kelto/kelto-browser-host";
  {
    const auto confined = reserve(false);
    const auto command = confined.command(host, control_v4(4000), SandboxExecConfinement());
    ASSERT_TRUE(command) << reason(command);
    EXPECT_EQ(command->program, "/usr/bin/sandbox-exec");
    std::vector<std::string> expected = {"-p", "(version 1)(deny default)", host.string()};
    for (auto& s : switches(confined)) expected.push_back(s);
    EXPECT_EQ(command->args, expected);
    // Where nothing enforces the profile, the host does not start at all.
    EXPECT_EQ(reason(confined.command(host, control_v4(4000), UnavailableConfinement())),
              "browser_task_sandbox_unavailable");
  }
  {
    const auto task = reserve(true);
    const auto command = task.command(host, control_v4(4000), UnavailableConfinement());
    ASSERT_TRUE(command) << reason(command);
    EXPECT_EQ(command->program, host);
    std::vector<std::string> expected = {"--disable-http2"};
    for (auto& s : switches(task)) expected.push_back(s);
    EXPECT_EQ(command->args, expected);
  }
}

TEST_F(EgressReservation, TheControlAddressMustBeTheRecordedOne) {
  const auto v4 = reserve(true, control_v4(4000));
  const auto v6 = reserve(true, control_v6(4000, 2));
  const struct {
    const char* name;
    const BrowserEgressReservation& reservation;
    ControlAddress given;
    bool same;
  } cases[] = {
      {"same v4", v4, control_v4(4000), true},
      {"other port", v4, control_v4(4001), false},
      {"other family", v4, control_v6(4000, 0), false},
      {"same v6", v6, control_v6(4000, 2), true},
      {"other scope", v6, control_v6(4000, 3), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(reason(c.reservation.command("/host", c.given, SandboxExecConfinement())),
              c.same ? "" : "browser_task_network_owner_changed");
  }
  auto flow = control_v6(4000, 2);
  flow.sin6_flowinfo = 1;
  EXPECT_EQ(reason(v6.command("/host", flow, SandboxExecConfinement())), "browser_task_network_owner_changed");
}

TEST_F(EgressReservation, TheTaskContextCarriesTheReservedPort) {
  platform::SpawnOptions command;
  ASSERT_TRUE(reserve(false).configure_task_environment(command));
  EXPECT_FALSE(command.environment.contains(kTaskContextVariable));

  const auto task = reserve(true);
  ASSERT_TRUE(task.configure_task_environment(command));
  const auto text = command.environment.get(kTaskContextVariable);
  ASSERT_TRUE(text);
  auto read = json::read_text<TaskContextConfig>(*text);
  ASSERT_TRUE(read);
  auto expected = context();
  expected.proxy_port = task.listener().port();
  EXPECT_EQ(*read, expected);
  EXPECT_EQ(*text, json::write(expected));
}

}  // namespace
}  // namespace kelto::browser_egress
