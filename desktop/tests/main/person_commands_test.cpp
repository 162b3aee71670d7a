// The person signing command through the command table of a desktop on the
// headless shell: the request's reading (object or array, nothing unknown),
// the calling window, and the hand-over to the runtime controller.

#include "main/commands/person_commands.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "harness.hpp"
#include "main/integration/runtime.hpp"
#include "main/integration/unavailable_subsystems.hpp"

namespace kelto::test {
namespace {

// A controller whose session signs by echoing what it was asked.
class SigningController final : public RuntimeController {
 public:
  Status set_app_handle(std::weak_ptr<shell::Shell>) override { return ok(); }
  Result<std::shared_ptr<SpeechManager>> speech_manager() override { return fail("speech_capture_owner_unavailable"); }
  Status stop(std::chrono::seconds) override { return ok(); }
  Result<bool> shutdown(std::chrono::seconds) override { return false; }
  Result<std::string> person_sign_with_approval_body(person_proof::PersonProofRequest request,
                                                     std::optional<std::string> approval_body) override {
    std::lock_guard lock(mutex);
    signed_on_blocking_pool = tasks::TaskRuntime::on_blocking_thread();
    if (approval_body && approval_body->size() > 65536) return fail("person_proof_request_invalid");
    return request.operation + "|" + request.method + "|" + request.path + "|" + request.query + "|" +
           request.body_sha256 + "|" + (approval_body ? *approval_body : "<none>");
  }

  std::mutex mutex;
  bool signed_on_blocking_pool = false;
};

const std::string kDigest(64, '0');

class PersonSignCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    harness_->shell().states().get<RuntimeControllerState>()->controller = controller_;
  }
  shell::HeadlessShell::Answer sign(json::Value request, std::string_view window = "main") {
    return harness_->call(window, "person_sign_command", object({{"request", std::move(request)}}));
  }

  std::unique_ptr<Harness> harness_ = std::make_unique<Harness>();
  std::shared_ptr<SigningController> controller_ = std::make_shared<SigningController>();
};

TEST_F(PersonSignCommand, ReadsTheRequestAsAnObjectOrAnArray) {
  const std::string base = "approval.resolve|POST|/api/approvals/resolve|";
  struct Case {
    const char* name;
    std::string request;
    std::string answer;  // the proof echoed, or a rejection's text fragment
    bool ok;
  };
  const Case cases[] = {
      {"no query", R"({"operation":"approval.resolve","method":"POST","path":"/api/approvals/resolve","bodySha256":")" +
                       kDigest + R"("})",
       base + "|" + kDigest + "|<none>", true},
      {"null body", R"({"operation":"approval.resolve","method":"POST","path":"/api/approvals/resolve","query":"a=1",)"
                    R"("bodySha256":")" + kDigest + R"(","approvalBody":null})",
       base + "a=1|" + kDigest + "|<none>", true},
      {"five values", R"(["approval.resolve","POST","/api/approvals/resolve","",")" + kDigest + R"("])",
       base + "|" + kDigest + "|<none>", true},
      {"six values", R"(["approval.resolve","POST","/api/approvals/resolve","",")" + kDigest + R"(","{}"])",
       base + "|" + kDigest + "|{}", true},
      {"unknown key", R"({"operation":"approval.resolve","method":"POST","path":"/p","bodySha256":")" + kDigest +
                          R"(","headers":{}})",
       "json_unknown_key", false},
      {"repeated key", R"({"operation":"approval.resolve","operation":"x","method":"POST","path":"/p","bodySha256":")" +
                           kDigest + R"("})",
       "json_duplicate_key", false},
      {"four values", R"(["approval.resolve","POST","/p",""])", "json_missing_key", false},
      {"missing digest", R"({"operation":"approval.resolve","method":"POST","path":"/p"})", "json_missing_key", false},
      {"text", R"("approval.resolve")", "json_type_invalid", false},
  };
  for (const auto& c : cases) {
    auto answer = sign(parse(c.request));
    EXPECT_EQ(answer.ok, c.ok) << c.name << ": " << answer.body;
    if (c.ok) {
      EXPECT_EQ(parse(answer.body).as_string(), c.answer) << c.name;
    } else {
      EXPECT_NE(answer.body.find("invalid args `request`"), std::string::npos) << c.name << ": " << answer.body;
      EXPECT_NE(answer.body.find(c.answer), std::string::npos) << c.name << ": " << answer.body;
    }
  }
  std::lock_guard lock(controller_->mutex);
  EXPECT_TRUE(controller_->signed_on_blocking_pool);
}

TEST_F(PersonSignCommand, MainAndChatWindowsOnly) {
  struct Case {
    const char* label;
    bool accepted;
  };
  const Case cases[] = {{"main", true},    {"chat-1", true},   {"chat-", true}, {"chat", false},
                        {"chat1", false},  {"settings", false}, {"", false},     {"mainx", false}};
  for (const auto& c : cases) EXPECT_EQ(person_commands::signing_window(c.label), c.accepted) << c.label;

  // The window is checked after the request was read, before the runtime
  // is asked.
  person_commands::PersonSignRequest request{"approval.resolve", "POST", "/p", "", kDigest, std::nullopt};
  tasks::TaskRuntime tasks;
  EXPECT_EQ(person_commands::person_sign("chat", request, controller_, tasks).body,
            "\"person_proof_window_invalid\"");
  EXPECT_TRUE(person_commands::person_sign("chat-2", request, controller_, tasks).kind !=
              dispatch::Answer::Kind::error);
}

TEST_F(PersonSignCommand, RefusalsOfTheSessionAndNoSession) {
  const std::string body(65537, ' ');
  auto request = parse(R"(["approval.resolve","POST","/api/approvals/resolve","",")" + kDigest + R"("])");
  request.as_array().emplace_back(body);
  EXPECT_EQ(sign(request).body, "\"person_proof_request_invalid\"");

  harness_->shell().states().get<RuntimeControllerState>()->controller =
      std::make_shared<Unavailable<RuntimeController>>();
  auto answer = sign(parse(R"(["approval.resolve","POST","/p","",")" + kDigest + R"("])"));
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.body, "\"person_proof_unavailable\"");
}

}  // namespace
}  // namespace kelto::test
