#include <gtest/gtest.h>

#include <deque>
#include <functional>

#include "kelto_platform/headless_shell.hpp"
#include "kelto_platform/in_memory_secret_store.hpp"
#include "runtime/vault_bootstrap/broker.hpp"
#include "runtime/vault_bootstrap/native_credential_store.hpp"

namespace kelto::vault_bootstrap {
namespace {

using Memory = platform::InMemorySecretStore;
using Op = Memory::Operation;
using E = CredentialStoreError;
using Item = VaultBootstrapItem;

constexpr std::string_view kApp = "kelto.dev.local-vault.kelto-owned-v1";
constexpr std::string_view kLegacy = "kelto.dev.local-vault";
constexpr std::string_view kUnseal = "unseal_key";
constexpr std::string_view kToken = "runtime_token";

class ScriptedConsent final : public MigrationConsent {
 public:
  std::deque<bool> answers;
  int asked = 0;
  bool confirm() override {
    ++asked;
    if (answers.empty()) return false;
    bool answer = answers.front();
    answers.pop_front();
    return answer;
  }
};

SecretValue value_of(std::string text) { return SecretValue::from(text).value(); }

// One broker call and what it answered, as text.
struct Call {
  enum class Kind { read, write, remove } kind;
  Item item;
  std::string value;     // written
  std::string expected;  // "absent", "value <v>", "migrated <v>", "ok", or a reason code
};

Call read(Item item, std::string expected) { return {Call::Kind::read, item, {}, std::move(expected)}; }
Call write(Item item, std::string value, std::string expected) {
  return {Call::Kind::write, item, std::move(value), std::move(expected)};
}
Call remove(Item item, std::string expected) { return {Call::Kind::remove, item, {}, std::move(expected)}; }

std::string run(VaultBootstrapBroker& broker, const Call& call) {
  switch (call.kind) {
    case Call::Kind::read: {
      auto r = broker.read(call.item);
      if (!r) return std::string(reason_code(r.error()));
      if (!r->value) return "absent";
      return std::string(r->migrated ? "migrated " : "value ") + std::string(r->value->reveal());
    }
    case Call::Kind::write: {
      auto r = broker.write(call.item, value_of(call.value));
      return r ? "ok" : std::string(reason_code(r.error()));
    }
    case Call::Kind::remove: {
      auto r = broker.remove(call.item);
      return r ? "ok" : std::string(reason_code(r.error()));
    }
  }
  return "";
}

struct Case {
  const char* name;
  std::function<void(Memory&)> script;
  std::deque<bool> answers;
  std::vector<Call> calls;
  int dialogs;
  std::function<void(Memory&)> after = nullptr;
};

Memory::Item plain(std::string data) { return Memory::Item{std::move(data)}; }
Memory::Item needing_approval(std::string data, bool refused = false) {
  return Memory::Item{std::move(data), true, refused, false};
}

TEST(VaultBootstrapBroker, StateMachine) {
  const Case cases[] = {
      {"nothing anywhere: absent without a dialog, then written and read back",
       [](Memory&) {}, {},
       {read(Item::unseal_key, "absent"), read(Item::runtime_token, "absent"),
        write(Item::unseal_key, "u-1", "ok"), read(Item::unseal_key, "value u-1")},
       0},
      {"a legacy value is migrated after consent and the legacy entry stays",
       [](Memory& m) { m.put(kLegacy, kUnseal, plain("old-unseal")); }, {true},
       {read(Item::unseal_key, "migrated old-unseal"), read(Item::unseal_key, "value old-unseal")},
       1,
       [](Memory& m) {
         EXPECT_EQ(m.data(kLegacy, kUnseal), "old-unseal");
         EXPECT_EQ(m.data(kApp, kUnseal), "old-unseal");
       }},
      {"a refused migration is repeated by every later write, delete and consent point without a dialog",
       [](Memory& m) {
         m.put(kLegacy, kUnseal, plain("old-unseal"));
         m.put(kLegacy, kToken, plain("old-token"));
       },
       {false},
       {read(Item::unseal_key, "vault_bootstrap_migration_denied"),
        write(Item::runtime_token, "t", "vault_bootstrap_migration_denied"),
        remove(Item::unseal_key, "vault_bootstrap_migration_denied"),
        read(Item::runtime_token, "vault_bootstrap_migration_denied")},
       1,
       [](Memory& m) { EXPECT_FALSE(m.data(kApp, kUnseal)); }},
      {"a legacy token needing approval is not migrated once the unseal value has moved",
       [](Memory& m) {
         m.put(kApp, kUnseal, plain("new-unseal"));
         m.put(kLegacy, kToken, needing_approval("old-token"));
       },
       {}, {read(Item::runtime_token, "absent")}, 0},
      {"an app-owned entry needing approval asks once for both items",
       [](Memory& m) {
         m.put(kApp, kUnseal, needing_approval("u"));
         m.put(kApp, kToken, needing_approval("t"));
       },
       {true}, {read(Item::unseal_key, "value u"), read(Item::runtime_token, "value t")}, 1},
      {"refused approval of an app-owned entry still lets silent reads through",
       [](Memory& m) {
         m.put(kApp, kUnseal, needing_approval("u"));
         m.put(kApp, kToken, plain("t"));
       },
       {false},
       {read(Item::unseal_key, "vault_bootstrap_access_denied"), read(Item::runtime_token, "value t"),
        read(Item::unseal_key, "vault_bootstrap_access_denied"), write(Item::runtime_token, "x", "vault_bootstrap_access_denied")},
       1},
      {"a locked store fails the read and leaves the broker unasked",
       [](Memory& m) { m.inject(kApp, kUnseal, Op::read_without_interaction, E::locked); }, {},
       {read(Item::unseal_key, "vault_bootstrap_store_locked"), read(Item::unseal_key, "vault_bootstrap_store_locked"),
        write(Item::runtime_token, "t", "ok")},
       0},
      {"a write whose read-back differs fails verification and every later write or delete repeats it",
       [](Memory& m) { m.set_mangle_writes(true); }, {},
       {write(Item::unseal_key, "u", "vault_bootstrap_verification_failed"),
        write(Item::unseal_key, "u", "vault_bootstrap_verification_failed"),
        remove(Item::runtime_token, "vault_bootstrap_verification_failed")},
       0},
      {"deleting what exists nowhere succeeds without a dialog", [](Memory&) {}, {},
       {remove(Item::unseal_key, "ok"), remove(Item::runtime_token, "ok")}, 0},
      {"deleting asks before the legacy entry goes, legacy first",
       [](Memory& m) {
         m.put(kLegacy, kToken, plain("old"));
         m.put(kApp, kToken, plain("new"));
       },
       {true}, {remove(Item::runtime_token, "ok")}, 1,
       [](Memory& m) {
         EXPECT_FALSE(m.data(kLegacy, kToken));
         EXPECT_FALSE(m.data(kApp, kToken));
       }},
      {"a failed app-owned delete after the legacy one keeps the app-owned entry",
       [](Memory& m) {
         m.put(kLegacy, kToken, plain("old"));
         m.put(kApp, kToken, plain("new"));
         m.inject(kApp, kToken, Op::remove, E::unavailable);
       },
       {true}, {remove(Item::runtime_token, "vault_bootstrap_store_unavailable"), remove(Item::runtime_token, "vault_bootstrap_store_unavailable")}, 1,
       [](Memory& m) { EXPECT_EQ(m.data(kApp, kToken), "new"); }},
      {"stored data that is not UTF-8 or not a bounded value is invalid material",
       [](Memory& m) {
         m.put(kApp, kUnseal, Memory::Item{"u", false, false, true});
         m.put(kApp, kToken, plain("   "));
       },
       {}, {read(Item::unseal_key, "vault_bootstrap_material_invalid"), read(Item::runtime_token, "vault_bootstrap_material_invalid")}, 0},
      {"an interactive read refused after consent fails the broker for good",
       [](Memory& m) { m.put(kApp, kUnseal, needing_approval("u", true)); }, {true},
       {read(Item::unseal_key, "vault_bootstrap_access_denied"), remove(Item::runtime_token, "vault_bootstrap_access_denied")}, 1},
      {"a legacy copy that cannot be written is a failed migration and the legacy entry stays",
       [](Memory& m) {
         m.put(kLegacy, kUnseal, plain("old"));
         m.inject(kApp, kUnseal, Op::write, E::unavailable);
       },
       {true}, {read(Item::unseal_key, "vault_bootstrap_migration_failed"), write(Item::runtime_token, "t", "vault_bootstrap_migration_failed")}, 1,
       [](Memory& m) { EXPECT_EQ(m.data(kLegacy, kUnseal), "old"); }},
      {"an existence check that fails is passed on without a dialog",
       [](Memory& m) { m.inject(kApp, kToken, Op::exists, E::unavailable); }, {},
       {read(Item::runtime_token, "vault_bootstrap_store_unavailable")}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto memory = std::make_shared<Memory>();
    c.script(*memory);
    auto consent = std::make_shared<ScriptedConsent>();
    consent->answers = c.answers;
    VaultBootstrapBroker broker(std::make_shared<NativeCredentialStore>(memory), consent,
                                VaultBootstrapIdentity::development);
    for (const auto& call : c.calls) EXPECT_EQ(run(broker, call), call.expected);
    EXPECT_EQ(consent->asked, c.dialogs);
    if (c.after) c.after(*memory);
  }
}

TEST(VaultBootstrapBroker, AFailedBrokerAnswersWithoutTouchingTheStore) {
  auto memory = std::make_shared<Memory>();
  memory->set_mangle_writes(true);
  VaultBootstrapBroker broker(std::make_shared<NativeCredentialStore>(memory), std::make_shared<ScriptedConsent>(),
                              VaultBootstrapIdentity::release);
  ASSERT_FALSE(broker.write(Item::unseal_key, value_of("u")));
  const auto reads = memory->interactive_calls();
  memory->set_mangle_writes(false);
  EXPECT_EQ(broker.write(Item::unseal_key, value_of("u")).error(), VaultBootstrapError::verification_failed);
  EXPECT_EQ(memory->interactive_calls(), reads);
  EXPECT_EQ(broker.state(), NativeAccessState::failed);
}

TEST(SecretValue, AcceptsBoundedTextAndWipesWhatItRefuses) {
  struct Case {
    std::string text;
    bool accepted;
  };
  const Case cases[] = {
      {std::string(4096, 'a'), true},   {std::string(4097, 'a'), false},
      {" \t\r\n ", false},               {"  spaced  ", true},
      {std::string("a\0b", 3), false},  {"", false},
      {"\xff\xfe", false},              {"\u00a0\u2003", false},
  };
  for (const auto& c : cases) {
    std::string text = c.text;
    auto value = SecretValue::from(text);
    EXPECT_EQ(value.has_value(), c.accepted) << c.text.size();
    EXPECT_TRUE(text.empty());
    if (value) {
      EXPECT_EQ(value->reveal(), c.text);  // kept untrimmed
    }
  }
}

TEST(NativeMigrationConsent, AsksThroughTheShellsDialogWithTheConsentTexts) {
  struct NoAssets final : shell::AssetSource {
    std::optional<std::string> get(std::string_view) const override { return std::nullopt; }
    std::vector<shell::CspHash> hashes(std::string_view) const override { return {}; }
    void iterate(const std::function<void(std::string_view, std::string_view)>&) const override {}
  };
  auto context = std::make_shared<shell::AppContext>();
  context->assets = std::make_shared<NoAssets>();
  auto built = shell::HeadlessShell::build(context, {}, {});
  ASSERT_TRUE(built);
  auto shell = built->shell;
  NativeMigrationConsent consent(platform::shell_dialogs(shell));
  shell->script_confirm(true);
  shell->script_confirm(false);
  EXPECT_TRUE(consent.confirm());
  EXPECT_FALSE(consent.confirm());
  EXPECT_FALSE(consent.confirm());  // nothing scripted: refused, never assumed
  auto asked = shell->confirmations();
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[0].title, "Keep KELTO secure");
  EXPECT_EQ(asked[0].confirm_label, "Continue");
  EXPECT_EQ(asked[0].cancel_label, "Not now");
  EXPECT_EQ(asked[0].level, shell::ConfirmDialog::Level::informational);
  EXPECT_TRUE(asked[0].message.starts_with("KELTO needs one-time secure-storage authorization"));
  EXPECT_TRUE(asked[0].message.ends_with("your existing Vault and Keychain data will remain unchanged."));
  EXPECT_FALSE(NativeMigrationConsent(nullptr).confirm());
}

TEST(VaultBootstrapErrors, CarryTheirCodesAndSentencesInOrder) {
  EXPECT_EQ(reason_code(VaultBootstrapError::item_invalid), "vault_bootstrap_item_invalid");
  EXPECT_EQ(reason_code(VaultBootstrapError::verification_failed), "vault_bootstrap_verification_failed");
  EXPECT_EQ(sentence(VaultBootstrapError::store_unavailable),
            "The operating-system secure credential store is unavailable.");
  EXPECT_EQ(item_named("unseal_key"), Item::unseal_key);
  EXPECT_EQ(item_named("runtime-token"), std::nullopt);
}

}  // namespace
}  // namespace kelto::vault_bootstrap
