// The families with services of other subsystems behind them, driven through
// fakes written from what the channel expects of those services.

#include <gtest/gtest.h>

#include <future>

#include "harness/control_harness.hpp"
#include "runtime/channel/bridge_inner.hpp"
#include "runtime/channel/families/notifications/notification_operations.hpp"
#include "runtime/channel/families/script_runtime/script_runtime.hpp"
#include "runtime/channel/families/vault_bootstrap/vault_operations.hpp"

namespace kelto::runtime_control {
namespace {

using testing::ControlSession;
using testing::kind_of;
using testing::reason_of;

json::Value answer_of(const WireResponse& r) { return *json::parse(r.json()); }

WireOperation operation(ControlSession& session, std::string_view op, std::string_view members = {}) {
  return read_wire_request(session.request("t", op, members))->operation;
}

// ---------------------------------------------------------------- script runtime

class LiveBackend final : public Unavailable<ManagedServicesPort> {
 public:
  std::optional<std::uint32_t> pid;
  Status with_live_backend(const std::function<void(std::uint32_t)>& read) override {
    if (!pid) return fail("none");
    read(*pid);
    return ok();
  }
};

class FakeScriptOwner final : public ScriptRuntimeOwner {
 public:
  std::uint32_t seen = 0;
  std::function<void()> during_read;
  Result<ScriptRuntimeAdmission> read(std::uint32_t backend_pid) override {
    seen = backend_pid;
    if (during_read) during_read();
    return ScriptRuntimeAdmission{"kelto_script_runtime_admission_v1", "s", "packaged", "app", 10, "/n", "h",
                                  backend_pid, "/e", "g"};
  }
};

TEST(ScriptRuntimeAdmissionFamily, AdmitsOnlyALiveBackendWithAnAdmittedRuntime) {
  std::atomic<bool> stopping{false};
  Guarded<ScriptRuntimeSlot> slot{ScriptRuntimeSlot::unavailable()};
  auto managed = std::make_shared<LiveBackend>();
  const ScriptRuntimeContext context{&stopping, &slot, managed};
  auto owner = std::make_shared<FakeScriptOwner>();
  auto admission = [&] { return answer_of(script_runtime::admission_response(context)); };

  EXPECT_EQ(reason_of(admission()), "script_runtime_backend_unavailable");
  managed->pid = 4242;
  EXPECT_EQ(reason_of(admission()), "script_runtime_unavailable");
  **slot.lock("x") = ScriptRuntimeSlot{nullptr, "script_runtime_identity_changed"};
  EXPECT_EQ(reason_of(admission()), "script_runtime_identity_changed");
  **slot.lock("x") = ScriptRuntimeSlot{owner, ""};
  auto admitted = admission();
  EXPECT_EQ(kind_of(admitted), "script_runtime_admission");
  EXPECT_EQ(admitted.find("backend_pid")->as_unsigned(), 4242u);
  // Stopping while the record is read throws it away.
  owner->during_read = [&] { stopping.store(true); };
  EXPECT_EQ(reason_of(admission()), "script_runtime_unavailable");
}

TEST(ScriptRuntimeHandoff, OnlyTheBackendGetsTheScriptLane) {
  const script_runtime::ScriptLane lane{"http://127.0.0.1:5555", "script-token", "session-1"};
  auto desktop = Environment::from_entries({"kelto_runtime_script_token=old", "KELTO_RUNTIME_SCRIPT=keep",
                                            "HOME=/home/u"});
  for (std::string kind : {"backend", "stt"}) {
    auto command = Environment::from_entries({"kelto_runtime_script_token=old", "KELTO_RUNTIME_SCRIPT=keep",
                                              "KELTO_RUNTIME_SCRIPT_EXTRA=x", "HOME=/home/u"});
    script_runtime::attach_backend_handoff(lane, kind, desktop, command);
    EXPECT_FALSE(command.contains("kelto_runtime_script_token")) << kind;
    EXPECT_FALSE(command.contains("KELTO_RUNTIME_SCRIPT_EXTRA")) << kind;
    EXPECT_TRUE(command.contains("KELTO_RUNTIME_SCRIPT")) << kind;
    EXPECT_EQ(command.contains("KELTO_RUNTIME_SCRIPT_TOKEN"), kind == "backend");
    if (kind == "backend") {
      EXPECT_EQ(*command.get("KELTO_RUNTIME_SCRIPT_ENDPOINT"), "http://127.0.0.1:5555");
      EXPECT_EQ(*command.get("KELTO_RUNTIME_SCRIPT_TOKEN"), "script-token");
      EXPECT_EQ(*command.get("KELTO_RUNTIME_SCRIPT_SESSION_ID"), "session-1");
    }
  }
}

// ---------------------------------------------------------------- vault bootstrap

class FakeKeychain final : public VaultBootstrapBroker {
 public:
  std::map<BootstrapItem, std::string> values;
  std::optional<BootstrapFailure> failure;
  int calls = 0;
  std::expected<BootstrapRead, BootstrapFailure> read(BootstrapItem item) override {
    ++calls;
    if (failure) return std::unexpected(*failure);
    BootstrapRead out;
    if (auto it = values.find(item); it != values.end()) {
      std::string copy = it->second;
      out.value = *vault_bootstrap::SecretValue::from(copy);
    }
    return out;
  }
  std::expected<void, BootstrapFailure> write(BootstrapItem item, vault_bootstrap::SecretValue value) override {
    ++calls;
    if (failure) return std::unexpected(*failure);
    values[item] = std::string(value.reveal());
    return {};
  }
  std::expected<void, BootstrapFailure> remove(BootstrapItem item) override {
    ++calls;
    values.erase(item);
    return {};
  }
};

TEST(VaultBootstrapFamily, ItemsValuesAndFailures) {
  auto keychain = std::make_shared<FakeKeychain>();
  ControlSession session(
      {.start_listeners = false, .configure = [&](BridgeInner& bridge) { bridge.services.vault_bootstrap = keychain; }});
  auto& bridge = session.bridge();
  auto run = [&](std::string_view op, std::string_view members) {
    return testing::serve_family(bridge, operation(session, op, members)).json();
  };
  for (std::string item : {"Unseal_key", "unseal_key ", ""}) {
    EXPECT_EQ(run("vault_bootstrap_read", R"("item":")" + item + "\""),
              R"({"kind":"vault_bootstrap","operation":"read","success":false,"found":false,"migrated":false,"reason_code":"vault_bootstrap_item_invalid","diagnosis":"The secure-storage item request is outside KELTO's fixed contract."})");
  }
  EXPECT_EQ(keychain->calls, 0);
  EXPECT_EQ(run("vault_bootstrap_read", R"("item":"runtime_token")"),
            R"({"kind":"vault_bootstrap","operation":"read","success":true,"found":false,"migrated":false,"reason_code":"vault_bootstrap_material_missing","diagnosis":"The requested local Vault bootstrap value is not present."})");
  EXPECT_EQ(reason_of(*json::parse(run("vault_bootstrap_write", R"("item":"runtime_token","value":" tok ")"))),
            "vault_bootstrap_material_written");
  EXPECT_EQ(run("vault_bootstrap_read", R"("item":"runtime_token")"),
            R"({"kind":"vault_bootstrap","operation":"read","success":true,"found":true,"value":" tok ","migrated":false,"reason_code":"vault_bootstrap_material_available","diagnosis":"The requested local Vault bootstrap value is available."})");
  keychain->failure = BootstrapFailure::access_denied;
  auto denied = *json::parse(run("vault_bootstrap_read", R"("item":"runtime_token")"));
  EXPECT_EQ(reason_of(denied), "vault_bootstrap_access_denied");
  EXPECT_EQ(denied.find("diagnosis")->as_string(),
            "KELTO was not allowed to read its local secure-storage bootstrap value.");
  EXPECT_EQ(denied.find("value"), nullptr);
}

class FakeSessions final : public CredentialSessionBroker {
 public:
  std::string endpoint;
  Status admit(std::string_view e, vault_bootstrap::SecretValue) override {
    endpoint = std::string(e);
    return ok();
  }
  Status activate() override { return fail("credential_vault_session_unavailable"); }
  Status discard() override { return ok(); }
  void shutdown() override {}
};

class OwnedVault final : public Unavailable<ManagedServicesPort> {
 public:
  Result<std::string> owned_vault_endpoint() override { return std::string("http://127.0.0.1:8200"); }
};

TEST(VaultBootstrapFamily, CredentialSessions) {
  auto sessions = std::make_shared<FakeSessions>();
  {
    ControlSession session({.start_listeners = false,
                            .configure = [&](BridgeInner& bridge) { bridge.services.credential_sessions = sessions; }});
    // No secret-store service of ours: no network call is made.
    auto refused = testing::serve_family(session.bridge(), operation(session, "admit_native_credential_session",
                                                                     R"("wrapping_token":"w")"));
    EXPECT_EQ(reason_of(*json::parse(refused.json())), "credential_vault_session_unavailable");
    EXPECT_TRUE(sessions->endpoint.empty());
  }
  ControlSession session({.start_listeners = false, .configure = [&](BridgeInner& bridge) {
                            bridge.services.credential_sessions = sessions;
                            bridge.services.managed = std::make_shared<OwnedVault>();
                          }});
  auto& bridge = session.bridge();
  auto run = [&](std::string_view op, std::string_view members = {}) {
    return *json::parse(testing::serve_family(bridge, operation(session, op, members)).json());
  };
  auto staged = run("admit_native_credential_session", R"("wrapping_token":"w")");
  EXPECT_EQ(reason_of(staged), "credential_vault_session_staged");
  EXPECT_EQ(staged.find("found")->as_bool(), true);
  EXPECT_EQ(sessions->endpoint, "http://127.0.0.1:8200");
  auto activation = run("activate_native_credential_session");
  EXPECT_EQ(reason_of(activation), "credential_vault_session_unavailable");
  EXPECT_EQ(activation.find("diagnosis")->as_string(), "The saved sign-in secure-storage session is unavailable.");
  auto discarded = run("discard_native_credential_session");
  EXPECT_EQ(reason_of(discarded), "credential_vault_session_discarded");
  EXPECT_EQ(discarded.find("found")->as_bool(), false);
  bridge.stopping.store(true);
  EXPECT_EQ(reason_of(run("activate_native_credential_session")), "credential_vault_session_unavailable");
}

// ---------------------------------------------------------------- notifications

class FakeNotifications final : public NotificationService {
 public:
  bool hang = false;
  std::future<NativeNotificationDeliveryResult> deliver_from_runtime(NotificationDeliveryEnvelope,
                                                                     NotificationPresentation) override {
    if (hang) return std::async(std::launch::deferred, [] { return NativeNotificationDeliveryResult{}; });
    std::promise<NativeNotificationDeliveryResult> p;
    p.set_value({std::string("notification_expired"), false, false});
    return p.get_future();
  }
  std::future<NativeNotificationBadgeResult> set_badge_from_runtime(std::uint32_t) override {
    std::promise<NativeNotificationBadgeResult> p;
    p.set_value({"notification_badge_updated", true});
    return p.get_future();
  }
  Result<std::uint64_t> purge_activations_from_runtime(const std::vector<std::string>& ids) override {
    if (ids.empty() || ids.size() > 64) return fail("refused");
    return 0;
  }
  Result<std::uint64_t> clear_activations_from_runtime() override { return 2; }
  std::optional<std::string> validate_envelope(const NotificationDeliveryEnvelope& d,
                                               std::chrono::system_clock::time_point) override {
    if (d.schema_version != 1) return "notification_contract_version_unsupported";
    if (d.expires_at == "past") return "notification_expired";
    return std::nullopt;
  }
  std::optional<std::string> validate_presentation(const NotificationPresentation& p) override {
    if (p.source_label && p.source_label->size() > 120) return "notification_presentation_invalid";
    return std::nullopt;
  }
};

class RecordingRelay final : public RelayCrypto {
 public:
  std::optional<RelayEncryptionRequest> last;
  Result<RelayEnvelope> encrypt_ios_relay_envelope(RelayEncryptionRequest request) override {
    RelayEnvelope e;
    e.alg = "P-256-ECDH-HKDF-SHA256+A256GCM";
    e.aad = request.associated_data;
    last = std::move(request);
    return e;
  }
};

std::string delivery(std::string_view expires = "2099-01-01T00:00:00Z", int schema = 1) {
  return R"({"schema_version":)" + std::to_string(schema) +
         R"(,"notification_id":"n1","template":"update","urgency":"quiet","event":"run_finished","source_version":7,"route_token":"r","collapse_key":"c","thread_key":"t","badge_count":0,"play_sound":false,"expires_at":")" +
         std::string(expires) + "\"}";
}

std::string encrypt_members(std::string_view sender = "desk", std::string_view presentation =
                                                                   R"({"schema_version":1,"source_label":"Chat"})",
                            std::string_view extra = {}) {
  return R"("delivery":)" + delivery() + R"(,"presentation":)" + std::string(presentation) +
         R"(,"recipient_public_key_pem":"PEM","sender_key_id":")" + std::string(sender) +
         R"(","recipient_key_id":"phone","tenant_id":"t","workspace_id":"w","host_id":"h","device_id":"d")" +
         std::string(extra);
}

TEST(NotificationFamily, AvailabilityComesFirst) {
  ControlSession session({.start_listeners = false});
  auto r = answer_of(testing::serve_family(
      session.bridge(), operation(session, "notification_encrypt_presentation", encrypt_members(""))));
  EXPECT_EQ(reason_of(r), "native_notification_runtime_unavailable");
  EXPECT_EQ(r.find("diagnosis")->as_string(), "The request was rejected.");
}

TEST(NotificationFamily, DeliveryBadgeAndCleanup) {
  auto service = std::make_shared<FakeNotifications>();
  ControlSession session({.start_listeners = false, .handlers = [&](FamilyHandlers& handlers) {
                            handlers.notifications =
                                notifications_handler({service, std::make_shared<Unavailable<RelayCrypto>>()});
                          }});
  auto run = [&](std::string_view op, std::string_view members = {}) {
    return testing::serve_family(session.bridge(), operation(session, op, members)).json();
  };
  EXPECT_EQ(run("notification_deliver", R"("delivery":)" + delivery("past") +
                                            R"(,"presentation":[1])"),
            R"({"kind":"notification_delivery","delivered":false,"retryable":false,"reason_code":"notification_expired"})");
  EXPECT_EQ(run("notification_set_badge", R"("badge_count":3)"),
            R"({"kind":"notification_badge","accepted":true,"reason_code":"notification_badge_updated"})");
  EXPECT_EQ(run("notification_purge_activations", R"("notification_ids":["a"])"),
            R"({"kind":"notification_activation_cleanup","removed":0,"reason_code":"notification_activations_purged"})");
  EXPECT_EQ(reason_of(*json::parse(run("notification_purge_activations", R"("notification_ids":[])"))),
            "notification_activation_cleanup_invalid");
  EXPECT_EQ(run("notification_clear_activations"),
            R"({"kind":"notification_activation_cleanup","removed":2,"reason_code":"notification_activations_cleared"})");
}

TEST(NotificationFamily, EncryptionChecksAndAssociatedData) {
  auto relay = std::make_shared<RecordingRelay>();
  ControlSession session({.start_listeners = false, .handlers = [&](FamilyHandlers& handlers) {
                            handlers.notifications = notifications_handler({std::make_shared<FakeNotifications>(), relay});
                          }});
  auto run = [&](std::string members) {
    return answer_of(testing::serve_family(
        session.bridge(), operation(session, "notification_encrypt_presentation", members)));
  };
  const std::string recipient_invalid = "notification_presentation_recipient_invalid";
  struct Case {
    std::string members;
    std::string reason;
  } cases[] = {
      {encrypt_members(std::string(128, 's')), ""},
      {encrypt_members(std::string(129, 's')), recipient_invalid},
      {encrypt_members(" desk"), recipient_invalid},
      {encrypt_members("de\\tsk"), recipient_invalid},
      {encrypt_members("desk\u0085"), recipient_invalid},
      {encrypt_members("desk", R"({"schema_version":1})"), "notification_presentation_invalid"},
      {encrypt_members("desk", R"({"schema_version":1,"source_label":")" + std::string(121, 'l') + "\"}"),
       "notification_presentation_invalid"},
      {encrypt_members("desk", R"({"schema_version":1,"source_label":"x"})", R"(,"binding_generation":0)"),
       recipient_invalid},
      {encrypt_members("desk", R"({"schema_version":1,"source_label":"x"})",
                       R"(,"binding_generation":9007199254740992)"),
       recipient_invalid},
      {encrypt_members("desk", R"({"schema_version":1,"source_label":"x"})",
                       R"(,"binding_generation":9007199254740991)"),
       ""},
  };
  for (const auto& c : cases) {
    auto r = run(c.members);
    EXPECT_EQ(c.reason.empty() ? kind_of(r) : reason_of(r),
              c.reason.empty() ? "notification_presentation_envelope" : c.reason)
        << c.members.substr(0, 120);
  }
  // Without a binding generation the associated data has the eleven keys.
  auto r = run(encrypt_members());
  ASSERT_TRUE(relay->last);
  EXPECT_EQ(json::write(relay->last->associated_data),
            R"({"category":"run_finished","content_type":"notification_source_label_v1","device_id":"d","host_id":"h","purpose":"notification_presentation","recipient_key_id":"phone","request_id":"n1","sender_key_id":"desk","state_version":7,"tenant_id":"t","workspace_id":"w"})");
  EXPECT_EQ(json::write(relay->last->plaintext), R"({"schema_version":1,"source_label":"Chat"})");
  EXPECT_EQ(r.find("encrypted_envelope")->find("aad")->find("state_version")->as_unsigned(), 7u);
}

}  // namespace
}  // namespace kelto::runtime_control
