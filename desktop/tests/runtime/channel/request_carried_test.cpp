#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "request_fixtures.hpp"
#include "request_support.hpp"
#include "runtime/channel/families/credential_management/handler.hpp"
#include "runtime/channel/families/credential_management/payloads.hpp"
#include "runtime/channel/families/speech/payloads.hpp"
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
      {"array form of the action alone", request("credential_management", R"("request":["invalidate_enrollment"])"),
       true},
      {"by index", envelope(R"("operation":5,"request":{"action":"invalidate_enrollment"})"), true,
       Operation::credential_management},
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
  auto speech = read_payload<payload::SpeechCapture>(
      request("speech_capture", R"("request":{"lease_ms":5,"action":"grant","lease_ms":6})"));
  EXPECT_EQ(speech.request.action(), "grant");
  // Member order and repeated keys stay for the family's strict reader.
  EXPECT_EQ(json::write(speech.request.value()), R"({"lease_ms":5,"action":"grant","lease_ms":6})");
}

// The credential family reads its request while the line is read: a key its
// action does not list refuses the line, and every action name is known.
TEST(RequestCarried, CredentialManagementIsReadWithTheLine) {
  EXPECT_FALSE(read_wire_request(request(
      "credential_management", R"("request":{"record_id":"r","action":"invalidate_enrollment","record_id":"s"})")));
  auto every_management_action = management::kActions;
  EXPECT_EQ(every_management_action.front(), "command_network_status");
  EXPECT_EQ(every_management_action.back(), "invalidate_enrollment");
  for (auto action : every_management_action) {
    SCOPED_TRACE(action);
    // Known names fail on their missing keys only, so an owner-only action
    // reads with the owner alone.
    auto read = read_wire_request(request("credential_management", R"("request":[")" + std::string(action) +
                                                                       "\"," + std::string(testing::kOwner) + "]"));
    const bool owner_only = action == "command_network_status" || action == "contacts_status" ||
                            action == "contact_prepare_add" || action == "structured_autofill_purge_security_codes" ||
                            action == "password_import_ticket" || action == "password_import_recent" ||
                            action == "prepare_browser_reset" || action == "purge_profile" || action == "status";
    EXPECT_EQ(read.has_value(), owner_only);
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
    action = std::string(management::action_of(request.request));
    cancelled = flag->load();
    admission_fd = fd;
    return WireResponse::rejected("credential_owner_unavailable");
  }
};

TEST(RequestCarried, CredentialManagementTakesNoConnectionValuesFromThePayload) {
  auto read = read_wire_request(
      request("credential_management", R"("request":{"action":"invalidate_enrollment"},"cancelled":true,"socket":3)"));
  ASSERT_TRUE(read) << read.error();
  auto credentials = std::make_shared<HandedCredentials>();
  (void)credential_management_handler(credentials)->serve(std::move(read->operation), {});
  EXPECT_EQ(credentials->action, "invalidate_enrollment");
  // The flag and the descriptor come from the connection only.
  EXPECT_FALSE(credentials->cancelled);
  EXPECT_EQ(credentials->admission_fd, -1);
}

TEST(RequestCarried, ADispatchedDescriptorIsTheEntrysToClose) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[1]);
  auto read = read_wire_request(request("credential_management", R"("request":{"action":"invalidate_enrollment"})"));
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
