// The entry end to end: real requests on the runtime lane to a session whose
// broker runs on the stand-in store, and the admission steps on a socket
// pair where the test needs to hold the descriptor's other end.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "harness/control_harness.hpp"
#include "kelto_test_support/loopback_client.hpp"
#include "main/integration/session_root/session_credentials.hpp"
#include "runtime/channel/bridge_inner.hpp"
#include "runtime/channel/families/credential_management/entry/entry.hpp"
#include "runtime/channel/families/credential_management/entry/routes.hpp"
#include "saved_login_fixture.hpp"

namespace kelto::runtime_control::management {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kAdmitted = R"({"kind":"credential_management_admitted"})";

// A phone's request that no relay binding covers.
constexpr std::string_view kIntent =
    R"({"owner":{"profile_id":"profile-1","account_id":"account-1","tenant_id":"tenant-1","workspace_id":"workspace-1"},)"
    R"("relay_scope":{"account_id":"a","tenant_id":"t","workspace_id":"w"},)"
    R"("account_ref":"00000000000000000000000000000000000000000000000000000000000000aa","expected_version":1,)"
    R"("request_id":"0123abcd-0123-4567-89ab-0123456789ab","device_id":"d","host_id":"h","pairing_key_id":"k"})";

std::string request_of(std::string_view action, std::string_view members = {}) {
  return R"({"action":")" + std::string(action) + "\"" + std::string(members) + "}";
}
const std::string kGrant = R"(,"grant_id":")" + std::string(64, 'a') + "\"";
const std::string kPhoneStatus = request_of("mobile_delete_status", R"(,"intent":)" + std::string(kIntent));
const std::string kPhoneExecute = request_of("mobile_delete_execute", R"(,"intent":)" + std::string(kIntent) + kGrant);

// What the runtime reads: the admission line when there is one, then the
// answer ("result" or the reason code), then the connection ends.
struct Heard {
  bool admitted = false;
  std::string answer;
  bool closed_after = false;
};

class EntryRequests : public credentials::testing::SavedLoginBroker {
 protected:
  void SetUp() override {
    SavedLoginBroker::SetUp();
    control = std::make_unique<testing::ControlSession>(testing::SessionOptions{
        .configure =
            [this](BridgeInner& bridge) {
              bridge.session.credentials = composition_root::session_credential_broker(broker);
            },
    });
  }

  Heard send(std::string_view request) {
    kelto::testing::LoopbackConnection connection(control->port(Lane::runtime_control));
    connection.send(control->request(control->bridge().tokens.policy.reveal(), "credential_management",
                                     "\"request\":" + std::string(request)) +
                    "\n");
    Heard heard;
    auto line = connection.read_line();
    if (line == kAdmitted) {
      heard.admitted = true;
      line = connection.read_line();
    }
    if (!line) return heard;
    const auto answer = json::parse(*line).value_or(json::Value{});
    if (testing::kind_of(answer) == "credential_management") {
      heard.answer = json::write(*answer.find("result"));
    } else {
      heard.answer = testing::reason_of(answer);
      const json::Value* diagnosis = answer.find("diagnosis");
      EXPECT_TRUE(diagnosis && diagnosis->is_string() && !diagnosis->as_string().empty()) << *line;
    }
    heard.closed_after = !connection.read_line(2s);
    return heard;
  }

  // Flags standing for registered requests in flight.
  std::vector<Lifetime> hold_registered(std::size_t count) {
    std::vector<Lifetime> held;
    for (std::size_t i = 0; i < count; ++i) {
      held.push_back(std::make_shared<std::atomic<bool>>(false));
      EXPECT_TRUE(broker->register_management_request(held.back()));
    }
    return held;
  }

  std::unique_ptr<testing::ControlSession> control;
};

TEST_F(EntryRequests, AnAdmittedRequestGetsTwoLinesAndABrokenOneOnlyItsRefusal) {
  struct Case {
    std::string name;
    std::string request;
    bool admitted;
    std::string answer;
  };
  const Case cases[] = {
      {"result", request_of("invalidate_enrollment"), true, R"({"status":"cancelled"})"},
      {"refused after admission", kPhoneStatus, true, "credential_mobile_pairing_unavailable"},
      {"payload key missing", request_of("mobile_delete_status"), false, "runtime_control_request_invalid"},
      {"nested record broken",
       request_of("mobile_delete_status", R"(,"intent":{"owner":{"profile_id":"p"},"relay_scope":{}})"), false,
       "runtime_control_request_invalid"},
      {"unknown action", request_of("delete_everything"), false, "runtime_control_request_invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto heard = send(c.request);
    EXPECT_EQ(heard.admitted, c.admitted);
    EXPECT_EQ(heard.answer, c.answer);
    EXPECT_TRUE(heard.closed_after);
  }
}

// With 32 registered requests in flight a further registered action is
// refused before admission, a read-only one still runs, and invalidating
// enrollments cancels all 32 and frees the registry.
TEST_F(EntryRequests, ThirtyTwoRegisteredRequestsInFlightAndTheirCancellation) {
  const auto in_flight = hold_registered(32);
  auto busy = send(kPhoneExecute);
  EXPECT_FALSE(busy.admitted);
  EXPECT_EQ(busy.answer, "credential_busy");
  auto read_only = send(kPhoneStatus);
  EXPECT_TRUE(read_only.admitted);
  EXPECT_EQ(read_only.answer, "credential_mobile_pairing_unavailable");

  auto invalidated = send(request_of("invalidate_enrollment"));
  EXPECT_TRUE(invalidated.admitted);
  EXPECT_EQ(invalidated.answer, R"({"status":"cancelled"})");
  for (const auto& flag : in_flight) EXPECT_TRUE(flag->load());

  auto again = send(kPhoneExecute);
  EXPECT_TRUE(again.admitted);
  EXPECT_EQ(again.answer, "credential_mobile_pairing_unavailable");
}

// The admission steps on a socket pair: what the runtime's side reads, and
// whether the action ran (invalidating enrollments sets a held flag).
TEST_F(EntryRequests, AdmissionComesBeforeTheActionAndOnlyWhenTheRequestMayRun) {
  struct Case {
    std::string name;
    bool cancelled_before;
    bool descriptor;
    bool peer_gone;
    std::string outcome;
    std::string read;
  };
  const Case cases[] = {
      {"admitted", false, true, false, R"({"status":"cancelled"})", std::string(kAdmitted) + "\n"},
      {"no descriptor", false, false, false, R"({"status":"cancelled"})", ""},
      {"already cancelled", true, true, false, "credential_entry_cancelled", ""},
      {"admission not written", false, true, true, "credential_entry_cancelled", ""},
  };
  EntryContext context;
  context.broker = broker;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto in_flight = hold_registered(1);
    std::array<int, 2> pair{};
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair.data()), 0);
    if (c.peer_gone) ::close(pair[1]);
    auto lifetime = std::make_shared<std::atomic<bool>>(c.cancelled_before);
    auto outcome = manage(context, InvalidateEnrollment{}, lifetime, c.descriptor ? pair[0] : -1);
    EXPECT_EQ(outcome ? json::write(*outcome) : std::string(outcome.error().code()), c.outcome);
    // Only a request that was let through ran its action.
    EXPECT_EQ(in_flight.front()->load(), c.outcome != "credential_entry_cancelled");
    if (!c.descriptor) ::close(pair[0]);
    if (!c.peer_gone) {
      // The entry closed its end: the runtime's side reads to the end.
      std::string read;
      std::array<char, 128> buffer{};
      ssize_t n = 0;
      while ((n = ::read(pair[1], buffer.data(), buffer.size())) > 0) read.append(buffer.data(), n);
      EXPECT_EQ(read, c.read);
      ::close(pair[1]);
    }
    (void)broker->cancel_management_requests();
  }
}

}  // namespace
}  // namespace kelto::runtime_control::management
