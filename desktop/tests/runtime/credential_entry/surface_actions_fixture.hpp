#pragma once

// The entry over a real broker on the stand-in secret store, with a
// headless shell whose main thread is the test's for the person's answers,
// and scripted delivery parts: a request is read from its JSON text as the
// channel reads it and served through `manage` on a thread of its own while
// the test pumps the shell.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelto_core/json.hpp"
#include "kelto_platform/headless_shell.hpp"
#include "kelto_platform/native_dialogs.hpp"
#include "runtime/channel/families/credential_management/entry/routes.hpp"
#include "runtime/credentials/broker/credential_broker.hpp"
#include "saved_login_fixture.hpp"

namespace kelto::runtime_control::management::testing {

inline const std::string kOwnerText =
    R"({"profile_id":"profile-1","account_id":"account-1","tenant_id":"tenant-1","workspace_id":"workspace-1"})";

// The action's request: "action", the owner (unless `with_owner` is false)
// and `members`.
inline std::string action_text(std::string_view action, std::string_view members = {}, bool with_owner = true) {
  std::string text = R"({"action":")" + std::string(action) + '"';
  if (with_owner) text += R"(,"owner":)" + kOwnerText;
  if (!members.empty()) text += "," + std::string(members);
  return text + "}";
}

inline Request read_request(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value) << text;
  Request request;
  if (!value) return request;
  auto read = json::Codec<Request>::read(*value, request);
  EXPECT_TRUE(read) << text << ": " << (read ? "" : read.error().code());
  return request;
}

// The names of the delivery part's operations as they were called.
struct CallLog {
  std::vector<std::string> names;
  void add(std::string_view name) { names.emplace_back(name); }
};

// What a scripted delivery part shares: each call is logged with what the
// entry passed on, and `refuse` fails every operation with its code.
struct Script {
  CallLog calls;
  std::optional<std::string> refuse;

  template <class T>
  Result<T> answer(const std::string& call, T result) {
    calls.add(call);
    if (refuse) return fail(*refuse);
    return result;
  }
  Status done(const std::string& call) {
    calls.add(call);
    if (refuse) return fail(*refuse);
    return {};
  }
  // The operation's own value: an object naming the call.
  Result<json::Value> value(const std::string& call) {
    json::Value reply = json::Object{};
    reply.push("operation", call);
    return answer(call, std::move(reply));
  }
};

class SurfaceActions : public credentials::testing::SavedLoginBroker {
 public:
  void SetUp() override {
    SavedLoginBroker::SetUp();
    shell = credentials::testing::headless_shell();
  }

  // The entry's context over `with_broker` (the fixture's broker when
  // null), with the seams given.
  EntryContext context(std::shared_ptr<AutofillSurfaces> autofill, std::shared_ptr<CredentialChanges> changes,
                       std::shared_ptr<credentials::CredentialBroker> with_broker = nullptr) {
    std::weak_ptr<shell::Shell> app = shell;
    return EntryContext{
        .broker = with_broker ? with_broker : broker,
        .browser = nullptr,
        .relay_bindings = nullptr,
        .confirmations = {.windows = platform::shell_credential_windows(app),
                          .run_on_main =
                              [app](std::function<void()> job) {
                                auto live = app.lock();
                                return live && live->run_on_main_thread(std::move(job)).has_value();
                              },
                          .limits = {.wait = std::chrono::seconds(10), .poll = std::chrono::milliseconds(5)}},
        .stopping = nullptr,
        .destinations = unavailable<DestinationSurfaces>(),
        .sign_in = unavailable<SignInSurfaces>(),
        .autofill = std::move(autofill),
        .changes = std::move(changes),
    };
  }

  // A broker of this session that has no secret-store session.
  std::shared_ptr<credentials::CredentialBroker> unavailable_broker() {
    return credentials::CredentialBroker::create(credentials::CredentialBrokerOptions{
        .runtime_session_id = "run-2", .session = clock.options(), .hooks = hooks,
        .exposure_registry = roots.registry});
  }

  // Serves the request through the entry while the test's thread runs the
  // shell's main-thread work (the confirmations).
  Outcome serve(EntryContext& entry, std::string_view text) {
    auto lifetime = std::make_shared<std::atomic<bool>>(false);
    auto request = read_request(text);
    auto served = std::async(std::launch::async, [&] { return manage(entry, std::move(request), lifetime, -1); });
    shell->pump_until([&] { return served.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    return served.get();
  }

  std::shared_ptr<shell::HeadlessShell> shell;
};

inline std::string code_of(const Outcome& outcome) {
  return outcome ? std::string() : std::string(outcome.error().code());
}
inline std::string text_of(const Outcome& outcome) { return outcome ? json::write(*outcome) : std::string(); }

}  // namespace kelto::runtime_control::management::testing
