// Device-owner authentication over a scripted prompt: request checks, the
// prompt's outcomes (approve, refuse, never, released reply), cancellation
// and time-out invalidating the context, and the single-use authorization's
// expiry and scope.

#include "runtime/credentials/device_auth/device_auth.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "kelto_core/json.hpp"
#include "kelto_test_support/scripted_device_owner_auth.hpp"

namespace kelto::credentials {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedDeviceOwnerAuth;
using Answer = ScriptedDeviceOwnerAuth::Answer;

const std::string kRef(64, 'a');

CredentialOwner owner() { return CredentialOwner{"profile-1", "account-1", "tenant-1", "workspace-1"}; }

DeviceActionRequest request(std::uint64_t version = 7, DeviceAction action = DeviceAction::reveal_password,
                            std::string label = "Work mail") {
  auto made = DeviceActionRequest::make(owner(), kRef, version, action, std::move(label));
  EXPECT_TRUE(made.has_value());
  return std::move(*made);
}

DeviceAuthCancel flag() { return std::make_shared<std::atomic<bool>>(false); }

struct Fixture {
  explicit Fixture(ScriptedDeviceOwnerAuth::Script script, device_auth::Limits limits = {})
      : prompt(std::make_shared<ScriptedDeviceOwnerAuth>(script)),
        auth(prompt, [this] { return std::this_thread::get_id() == main; }, limits) {}
  std::thread::id main{};  // no thread is the main thread unless a test says so
  std::shared_ptr<ScriptedDeviceOwnerAuth> prompt;
  DeviceAuthenticator auth;
};

TEST(DeviceActionRequestTest, ChecksOwnerScopeAndLabelInThatOrder) {
  struct Case {
    const char* name;
    CredentialOwner owner;
    std::string ref;
    std::uint64_t version;
    std::string label;
    const char* code;  // null: accepted
  };
  const Case cases[] = {
      {"plain", owner(), kRef, 1, "Work mail", nullptr},
      {"longest reference and label", owner(), std::string(512, 'r'), 1, std::string(80, 'l'), nullptr},
      {"bad owner wins", CredentialOwner{" p", "a", "t", "w"}, "", 0, "", "credential_owner_invalid"},
      {"version zero", owner(), kRef, 0, "Work mail", "credential_device_auth_scope_invalid"},
      {"reference too long", owner(), std::string(513, 'r'), 1, "Work mail", "credential_device_auth_scope_invalid"},
      {"reference padded", owner(), kRef + " ", 1, "Work mail", "credential_device_auth_scope_invalid"},
      {"scope before label", owner(), "", 1, "", "credential_device_auth_scope_invalid"},
      {"label too long", owner(), kRef, 1, std::string(81, 'l'), "credential_device_auth_label_invalid"},
      {"label blank", owner(), kRef, 1, "   ", "credential_device_auth_label_invalid"},
      {"label empty", owner(), kRef, 1, "", "credential_device_auth_label_invalid"},
      {"label with override", owner(), kRef, 1, "mail\u202Ecom", "credential_device_auth_label_invalid"},
  };
  for (const auto& c : cases) {
    auto made = DeviceActionRequest::make(c.owner, c.ref, c.version, DeviceAction::reveal_password, c.label);
    if (c.code == nullptr) {
      EXPECT_TRUE(made.has_value()) << c.name;
    } else {
      ASSERT_FALSE(made.has_value()) << c.name;
      EXPECT_EQ(made.error().code(), c.code) << c.name;
    }
  }
}

TEST(DeviceActionTest, ReadsExactlyTheTwoNames) {
  EXPECT_EQ(json::read_text<DeviceAction>(R"("reveal_password")").value(), DeviceAction::reveal_password);
  EXPECT_EQ(json::read_text<DeviceAction>(R"("copy_password")").value(), DeviceAction::copy_password);
  EXPECT_EQ(json::read_text<DeviceAction>(R"({"copy_password":null})").value(), DeviceAction::copy_password);
  EXPECT_EQ(json::read_text<DeviceAction>(R"("reveal")").error().code(), "json_unknown_variant");
  EXPECT_FALSE(json::read_text<DeviceAction>(R"({"reveal_password":{"now":true}})").has_value());
  EXPECT_FALSE(json::read_text<DeviceAction>(R"({"reveal_password":1})").has_value());
}

TEST(DeviceAuthTest, ApprovalGivesAnAuthorizationForFifteenSeconds) {
  Fixture f({.answer = Answer::approve, .delay = 30ms});
  auto before = std::chrono::steady_clock::now();
  auto granted = f.auth.authenticate(request(7, DeviceAction::copy_password, "Work mail"), flag());
  ASSERT_TRUE(granted.has_value()) << granted.error().code();
  EXPECT_EQ(f.prompt->reasons(), std::vector<std::string>{"copy the saved password for Work mail"});
  EXPECT_EQ(f.prompt->invalidations(), 0);
  EXPECT_GE(granted->expires_at(), before + 30ms + 15s);
  EXPECT_LE(granted->expires_at(), std::chrono::steady_clock::now() + 15s);
}

TEST(DeviceAuthTest, PromptOutcomesAndTheirCodes) {
  struct Case {
    const char* name;
    ScriptedDeviceOwnerAuth::Script script;
    const char* code;
    int invalidations;
  };
  const Case cases[] = {
      {"cannot evaluate", {.can_evaluate = false}, "credential_device_auth_unavailable", 0},
      {"reply released unsent", {.answer = Answer::drop}, "credential_device_auth_unavailable", 0},
      {"refused", {.answer = Answer::refuse, .delay = 10ms}, "credential_device_auth_failed", 0},
      {"never answered", {.answer = Answer::never}, "credential_device_auth_timeout", 1},
  };
  for (const auto& c : cases) {
    Fixture f(c.script, {.prompt = 200ms, .poll = 50ms, .authorization = 15s});
    auto granted = f.auth.authenticate(request(), flag());
    ASSERT_FALSE(granted.has_value()) << c.name;
    EXPECT_EQ(granted.error().code(), c.code) << c.name;
    EXPECT_EQ(f.prompt->invalidations(), c.invalidations) << c.name;
  }
}

TEST(DeviceAuthTest, ThisSystemCannotEvaluate) {
  DeviceAuthenticator auth(platform::system_device_owner_auth(), [] { return false; });
  auto granted = auth.authenticate(request(), flag());
  ASSERT_FALSE(granted.has_value());
  EXPECT_EQ(granted.error().code(), "credential_device_auth_unavailable");
}

TEST(DeviceAuthTest, RefusedOnTheMainThreadOrWhenAlreadyCancelledWithoutAPrompt) {
  Fixture on_main({});
  on_main.main = std::this_thread::get_id();
  EXPECT_EQ(on_main.auth.authenticate(request(), flag()).error().code(), "credential_device_auth_worker_required");
  EXPECT_EQ(on_main.prompt->contexts(), 0);

  Fixture cancelled({});
  auto set = flag();
  set->store(true);
  EXPECT_EQ(cancelled.auth.authenticate(request(), set).error().code(), "credential_device_auth_cancelled");
  EXPECT_EQ(cancelled.prompt->contexts(), 0);
}

TEST(DeviceAuthTest, CancellingAnOpenPromptInvalidatesItWithinAPoll) {
  Fixture f({.answer = Answer::never});
  auto cancel = flag();
  std::chrono::steady_clock::time_point set_at;
  std::jthread canceller([&] {
    std::this_thread::sleep_for(100ms);
    set_at = std::chrono::steady_clock::now();
    cancel->store(true, std::memory_order_release);
  });
  auto granted = f.auth.authenticate(request(), cancel);
  auto ended = std::chrono::steady_clock::now();
  canceller.join();
  ASSERT_FALSE(granted.has_value());
  EXPECT_EQ(granted.error().code(), "credential_device_auth_cancelled");
  EXPECT_EQ(f.prompt->invalidations(), 1);
  EXPECT_LT(ended - set_at, 150ms);  // one 50 ms poll, with room for a loaded machine
}

TEST(DeviceAuthTest, AnAuthorizationServesExactlyItsScopeUntilItExpires) {
  Fixture f({});
  auto grant = [&](DeviceAuthCancel cancel = flag()) {
    auto granted = f.auth.authenticate(request(), std::move(cancel));
    EXPECT_TRUE(granted.has_value());
    return std::move(*granted);
  };
  auto consume = [](DeviceActionAuthorization a, const DeviceActionRequest& r,
                    std::chrono::steady_clock::duration after_grant = {}) -> std::string {
    auto at = a.expires_at() - 15s + after_grant;
    auto done = DeviceActionAuthorization::consume(std::move(a), r, at);
    return done ? "" : std::string(done.error().code());
  };
  EXPECT_EQ(consume(grant(), request()), "");
  EXPECT_EQ(consume(grant(), request(7, DeviceAction::reveal_password, "Another label")), "");
  EXPECT_EQ(consume(grant(), request(), 14999ms), "");
  EXPECT_EQ(consume(grant(), request(), 15s), "credential_device_auth_expired");
  EXPECT_EQ(consume(grant(), request(8)), "credential_device_auth_scope_mismatch");
  EXPECT_EQ(consume(grant(), request(7, DeviceAction::copy_password)), "credential_device_auth_scope_mismatch");
  auto other_owner = DeviceActionRequest::make(CredentialOwner{"profile-2", "account-1", "tenant-1", "workspace-1"},
                                               kRef, 7, DeviceAction::reveal_password, "Work mail");
  EXPECT_EQ(consume(grant(), *other_owner), "credential_device_auth_scope_mismatch");
  auto other_ref = DeviceActionRequest::make(owner(), std::string(64, 'b'), 7, DeviceAction::reveal_password,
                                             "Work mail");
  EXPECT_EQ(consume(grant(), *other_ref), "credential_device_auth_scope_mismatch");

  auto cancel = flag();
  auto granted = grant(cancel);
  cancel->store(true);
  EXPECT_EQ(consume(std::move(granted), request()), "credential_device_auth_cancelled");
}

}  // namespace
}  // namespace kelto::credentials
