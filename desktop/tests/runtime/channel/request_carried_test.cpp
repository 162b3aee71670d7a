#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "request_support.hpp"
#include "runtime/channel/families/credential_management/handler.hpp"
#include "runtime/channel/protocol/wire_request.hpp"

namespace kelto::runtime_control {
namespace {

using testing::envelope;
using testing::expect_cases;
using testing::read_payload;
using testing::request;

TEST(RequestCarried, TheRequestKeyHoldsOneTaggedFamilyRequest) {
  expect_cases({
      {"speech with an extra key", request("speech_capture", R"("x":1,"request":{"action":"grant","lease_ms":5})"), true},
      {"action after the fields", request("speech_observation", R"("request":{"id":"i","action":"settle"})"), true},
      {"array form", request("recording_audio", R"("request":["append","h",1,"AAAA"])"), true},
      {"array form of the action alone", request("credential_management", R"("request":["status"])"), true},
      {"by index", envelope(R"("operation":5,"request":{"action":"accounts"})"), true, Operation::credential_management},
      {"request twice, equal",
       request("speech_capture", R"("request":{"action":"grant"},"request":{"action":"grant"})"), false},
      {"request missing", request("speech_capture", R"("x":{"action":"grant"})"), false},
      {"request as text", request("speech_capture", R"("request":"grant")"), false},
      {"request null", request("recording_audio", R"("request":null)"), false},
      {"request a number", request("recording_audio", R"("request":1)"), false},
      {"object without action", request("credential_management", R"("request":{"profile_id":"p"})"), false},
      {"action twice", request("credential_management", R"("request":{"action":"status","action":"status"})"), false},
      {"action not text", request("credential_management", R"("request":{"action":8})"), false},
      {"unknown action", request("credential_management", R"("request":{"action":"export_all"})"), false},
      {"action in other case", request("speech_capture", R"("request":{"action":"Grant"})"), false},
      {"another family's action", request("speech_observation", R"("request":{"action":"grant"})"), false},
      {"empty array", request("credential_management", R"("request":[])"), false},
      {"array with a non-text tag", request("recording_audio", R"("request":[0])"), false},
  });
}

TEST(RequestCarried, KeepsTheFamilyRequestAsItArrived) {
  auto management = read_payload<payload::CredentialManagement>(request(
      "credential_management", R"("request":{"record_id":"r","action":"invalidate_enrollment","record_id":"s"})"));
  EXPECT_EQ(management.request.action(), "invalidate_enrollment");
  // Member order and repeated keys stay for the family's strict reader.
  EXPECT_EQ(json::write(management.request.value()),
            R"({"record_id":"r","action":"invalidate_enrollment","record_id":"s"})");

  auto every_management_action = ManagementActions::actions;
  EXPECT_EQ(every_management_action.front(), "command_network_status");
  EXPECT_EQ(every_management_action.back(), "invalidate_enrollment");
  for (auto action : every_management_action) {
    SCOPED_TRACE(action);
    auto read = read_wire_request(request("credential_management", R"("request":[")" + std::string(action) + "\"]"));
    EXPECT_TRUE(read.has_value());
  }
}

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

// Records what the credential entry was handed beside the carried request.
class HandedCredentials final : public CredentialManagementService {
 public:
  std::string action;
  bool cancelled = true;
  int admission_fd = -2;
  WireResponse credential_management(payload::CredentialManagement request, std::shared_ptr<std::atomic<bool>> flag,
                                     int fd) override {
    action = std::string(request.request.action());
    cancelled = flag->load();
    admission_fd = fd;
    return WireResponse::rejected("credential_owner_unavailable");
  }
};

TEST(RequestCarried, CredentialManagementTakesNoConnectionValuesFromThePayload) {
  auto read = read_wire_request(
      request("credential_management", R"("request":{"action":"status"},"cancelled":true,"socket":3)"));
  ASSERT_TRUE(read) << read.error();
  auto credentials = std::make_shared<HandedCredentials>();
  (void)credential_management_handler(credentials)->serve(std::move(read->operation), {});
  EXPECT_EQ(credentials->action, "status");
  // The flag and the descriptor come from the connection only.
  EXPECT_FALSE(credentials->cancelled);
  EXPECT_EQ(credentials->admission_fd, -1);
}

TEST(RequestCarried, ADispatchedDescriptorIsTheEntrysToClose) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[1]);
  auto read = read_wire_request(request("credential_management", R"("request":{"action":"status"})"));
  ASSERT_TRUE(read);
  auto credentials = std::make_shared<HandedCredentials>();
  RequestContext context;
  context.socket_duplicate = UniqueFd(fds[0]);
  (void)credential_management_handler(credentials)->serve(std::move(read->operation), std::move(context));
  EXPECT_EQ(credentials->admission_fd, fds[0]);
  EXPECT_TRUE(is_open(fds[0]));
  ::close(fds[0]);

  // A context dropped without being served closes its duplicate.
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[1]);
  {
    RequestContext dropped;
    dropped.socket_duplicate = UniqueFd(fds[0]);
  }
  EXPECT_FALSE(is_open(fds[0]));
}

}  // namespace
}  // namespace kelto::runtime_control
