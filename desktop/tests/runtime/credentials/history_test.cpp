#include <gtest/gtest.h>

#include <algorithm>

#include "kelto_core/text.hpp"
#include "journal_roots.hpp"
#include "recording_hooks.hpp"
#include "standin.hpp"
#include "runtime/credentials/unavailable_services.hpp"
#include "runtime/credentials/broker/credential_broker.hpp"

namespace kelto::credentials {
namespace {

using history::WorkspaceIdentity;
using testing::StandIn;

constexpr std::string_view kKeyInvalid = "computer_history_vault_key_invalid";
constexpr std::string_view kKeyUnavailable = "computer_history_vault_key_unavailable";
constexpr std::string_view kScopeInvalid = "computer_history_scope_invalid";

const std::string kNamespace(64, 'c');

TEST(HistoryDigests, FrameEachTextByItsLength) {
  EXPECT_EQ(history::history_profile_digest("abc"), "38052170e857cf81f41fc63aeccf46962ae57d3adf42449b6fd9d6facf45a2cb");
  EXPECT_EQ(history::history_workspace_digest({"p", "a", "t", "w"}),
            "d52e35f85952ad71489ec09ebb0a9d90155f93c6e32c6b1a630d394587be5cba");
  std::array<std::uint8_t, 32> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i + 1);
  const std::vector<std::string> values{"c1", "r2"};
  EXPECT_EQ(to_hex(history::scope_digest(history::KeyMaterial(bytes), "chat", values)),
            "93b903e068dc6aa712ac51f1abfc5448d28317d662b3db026a6aca806f278ff0");
  EXPECT_EQ(history::hex_bytes(bytes), "0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20");
}

TEST(HistoryDigests, IdentifiersAreTrimmedPrintableText) {
  struct Case {
    std::string text;
    bool profile;
    bool identity;
  };
  const Case cases[] = {
      {std::string(256, 'p'), true, true},
      {std::string(257, 'p'), false, true},
      {std::string(1024, 'p'), false, true},
      {std::string(1025, 'p'), false, false},
      {"", false, false},
      {" lead", false, false},
      {"trail\u3000", false, false},
      {"tab\tinside", false, false},
      {"next\u0085line", false, false},
      {"del\x7f", false, false},
      {"caf\xc3\xa9 ok", true, true},
      {"bad\xff", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 20));
    EXPECT_EQ(history::validate_profile_id(c.text).has_value(), c.profile);
    EXPECT_EQ(history::valid_identity_value(c.text), c.identity);
  }
}

class History : public ::testing::Test {
 protected:
  History() {
    broker = CredentialBroker::create(CredentialBrokerOptions{
        .runtime_session_id = "session", .session = {}, .hooks = hooks, .exposure_registry = roots.registry});
    if (!roots.open(*broker) || !broker->admit(store.endpoint(), SecretString(store.mint().wrapping_token)) ||
        !broker->activate()) {
      throw std::runtime_error("no active session");
    }
  }

  // Stores a record as someone else would, at a key of the credentials mount.
  void put(const std::string& key, const std::string& record) {
    auto written = store.client().request_inner(store.root_token(), "POST", "/v1/kelto-credentials-v1/data/" + key,
                                                R"({"data":)" + record + "}", vault::NotFound::error);
    ASSERT_TRUE(written) << written.error();
  }
  // `count` key bytes, all `value`.
  static std::string material(int count, int value) {
    std::string out = "[";
    for (int i = 0; i < count; ++i) out += (i > 0 ? "," : "") + std::to_string(value);
    return out + "]";
  }
  static std::string key_record(const std::string& reference, std::string_view extra = {}, int schema = 1,
                                int epoch = 1, const std::string& bytes = material(32, 9)) {
    return R"({"schema_version":)" + std::to_string(schema) + R"(,"reference":")" + reference + R"(","epoch":)" +
           std::to_string(epoch) + R"(,"material":)" + bytes + std::string(extra) + "}";
  }

  StandIn store;
  testing::JournalRoots roots;
  std::shared_ptr<testing::RecordingHooks> hooks = std::make_shared<testing::RecordingHooks>();
  std::shared_ptr<CredentialBroker> broker;
  WorkspaceIdentity workspace{"profile-1", "account", "tenant", "workspace-1"};
  WorkspaceIdentity other_workspace{"profile-1", "account", "tenant", "workspace-2"};
};

TEST_F(History, LoadOrCreateMakesOneKeyPerNamespace) {
  auto created = broker->history_key_load_or_create(kNamespace);
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(created->epoch, 1u);
  EXPECT_TRUE(history::is_hex64(created->reference));
  EXPECT_EQ(created->reference.find_first_of("ABCDEF"), std::string::npos);
  EXPECT_FALSE(created->material.all_zero());

  auto again = broker->history_key_load_or_create(kNamespace);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->reference, created->reference);
  EXPECT_TRUE(std::equal(again->material.bytes().begin(), again->material.bytes().end(),
                         created->material.bytes().begin()));
  auto references = broker->history_key_references(kNamespace);
  ASSERT_TRUE(references);
  EXPECT_EQ(*references, std::vector<std::string>{created->reference});

  // A created reference is lower case. The stand-in's keys are case
  // sensitive, so the same reference in upper case names no key at all; a
  // store that found the key anyway would see the reference differ.
  std::string upper = created->reference;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return text::ascii_upper(c); });
  EXPECT_EQ(broker->history_key_load(kNamespace, upper).error(), kKeyUnavailable);
  put("computer-use-history/" + kNamespace + "/keys/" + upper, key_record(created->reference));
  EXPECT_EQ(broker->history_key_load(kNamespace, upper).error(), kKeyInvalid);
  ASSERT_TRUE(broker->history_key_destroy(kNamespace, upper));

  put("computer-use-history/" + kNamespace + "/keys/" + std::string(64, 'f'), key_record(std::string(64, 'f')));
  EXPECT_EQ(broker->history_key_load_or_create(kNamespace).error(), kKeyInvalid);

  ASSERT_TRUE(broker->history_key_destroy(kNamespace, created->reference));
  EXPECT_EQ(broker->history_key_load(kNamespace, created->reference).error(), kKeyUnavailable);
}

TEST_F(History, AnUpperCaseNamespaceIsUsedAsGiven) {
  const std::string upper(64, 'C');
  auto created = broker->history_key_load_or_create(upper);
  ASSERT_TRUE(created) << created.error();
  EXPECT_FALSE(store.requests_to("/computer-use-history/" + upper + "/keys/").empty());
}

TEST_F(History, KeyListingsAreBoundedAndChecked) {
  const std::string folder = "computer-use-history/" + kNamespace + "/keys/";
  std::vector<std::string> references;
  for (char c : std::string("98765432")) {
    references.emplace_back(64, c);
    put(folder + references.back(), key_record(references.back()));
  }
  auto listed = broker->history_key_references(kNamespace);
  ASSERT_TRUE(listed) << listed.error();
  std::sort(references.begin(), references.end());
  EXPECT_EQ(*listed, references);

  put(folder + std::string(64, '1'), key_record(std::string(64, '1')));
  EXPECT_EQ(broker->history_key_references(kNamespace).error(), kKeyInvalid);

  const std::string other(64, 'd');
  put("computer-use-history/" + other + "/keys/" + std::string(64, 'a') + "/deeper", "{}");
  EXPECT_EQ(broker->history_key_references(other).error(), kKeyInvalid);
}

TEST_F(History, StoredKeysMustKeepTheirRules) {
  const std::string reference(64, 'e');
  const std::string key = "computer-use-history/" + kNamespace + "/keys/" + reference;
  struct Case {
    const char* name;
    std::string record;
  };
  const Case cases[] = {
      {"epoch 0", key_record(reference, {}, 1, 0)},
      {"zero material", key_record(reference, {}, 1, 1, material(32, 0))},
      {"31 bytes", key_record(reference, {}, 1, 1, material(31, 9))},
      {"33 bytes", key_record(reference, {}, 1, 1, material(33, 9))},
      {"a byte over 255", key_record(reference, {}, 1, 1, material(32, 256))},
      {"schema 2", key_record(reference, {}, 2)},
      {"schema 256", key_record(reference, {}, 256)},
      {"an extra member", key_record(reference, R"(,"x":1)")},
      {"another reference", key_record(std::string(64, 'f'))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put(key, c.record);
    EXPECT_EQ(broker->history_key_load(kNamespace, reference).error(), kKeyInvalid);
  }
  put(key, key_record(reference));
  EXPECT_TRUE(broker->history_key_load(kNamespace, reference));
  EXPECT_EQ(broker->history_key_load(kNamespace, std::string(64, '7')).error(), kKeyUnavailable);
}

TEST_F(History, ScopeDigestsNeedAKnownKindAndValues) {
  const std::string reference(64, 'e');
  std::string sequence = "[";
  for (int i = 1; i <= 32; ++i) sequence += std::to_string(i) + (i < 32 ? "," : "]");
  put("computer-use-history/" + kNamespace + "/keys/" + reference, key_record(reference, {}, 1, 1, sequence));
  const std::vector<std::string> values{"c1", "r2"};
  auto digest = broker->history_scope_digest(kNamespace, reference, "chat", values);
  ASSERT_TRUE(digest) << digest.error();
  EXPECT_EQ(to_hex(*digest), "93b903e068dc6aa712ac51f1abfc5448d28317d662b3db026a6aca806f278ff0");

  store.clear_requests();
  EXPECT_EQ(broker->history_scope_digest(kNamespace, reference, "Chat", values).error(), kScopeInvalid);
  EXPECT_EQ(broker->history_scope_digest(kNamespace, reference, "chat", {}).error(), kScopeInvalid);
  const std::vector<std::string> blank{" c1"};
  EXPECT_EQ(broker->history_scope_digest(kNamespace, reference, "chat", blank).error(), kScopeInvalid);
  EXPECT_TRUE(store.requests().empty());

  auto other = broker->history_key_load_or_create(std::string(64, 'b'));
  ASSERT_TRUE(other);
  auto under_other = broker->history_scope_digest(std::string(64, 'b'), other->reference, "chat", values);
  ASSERT_TRUE(under_other);
  EXPECT_NE(*under_other, *digest);
}

TEST_F(History, ArgumentsAreCheckedBeforeTheBroker) {
  // No session: well-formed arguments reach the frame, malformed ones do not.
  auto idle = CredentialBroker::create(
      CredentialBrokerOptions{.runtime_session_id = {}, .session = {}, .hooks = std::make_shared<Unavailable<BrokerHooks>>()});
  EXPECT_EQ(idle->history_key_references(kNamespace).error(), "credential_vault_session_unavailable");
  EXPECT_EQ(idle->history_key_references("xyz").error(), kScopeInvalid);
  EXPECT_EQ(idle->history_key_load(kNamespace, "xyz").error(), kKeyInvalid);
  EXPECT_EQ(idle->history_profile_namespaces(" p").error(), kScopeInvalid);

  ASSERT_TRUE(broker->shutdown());
  EXPECT_EQ(broker->history_key_references(kNamespace).error(), kKeyUnavailable);
  EXPECT_EQ(broker->history_workspace_paused(workspace).error(), kKeyUnavailable);
  EXPECT_EQ(broker->history_key_references("xyz").error(), kScopeInvalid);
  EXPECT_EQ(broker->history_namespace_register({"p", "", "t", "w"}, kNamespace).error(), kScopeInvalid);
}

TEST_F(History, ANamespaceBelongsToTheWorkspaceThatRegisteredIt) {
  const std::string ns1(64, '1'), ns2(64, '2');
  ASSERT_TRUE(broker->history_namespace_register(workspace, ns2));
  ASSERT_TRUE(broker->history_namespace_register(workspace, ns1));
  store.clear_requests();
  ASSERT_TRUE(broker->history_namespace_register(workspace, ns1));
  for (const auto& r : store.requests()) EXPECT_NE(r.method, "POST") << r.path;

  EXPECT_EQ(broker->history_namespace_register(other_workspace, ns1).error(), kKeyInvalid);
  auto profile = broker->history_profile_namespaces("profile-1");
  ASSERT_TRUE(profile) << profile.error();
  EXPECT_EQ(*profile, (std::vector<std::string>{ns1, ns2}));
  EXPECT_EQ(*broker->history_workspace_namespaces(workspace), (std::vector<std::string>{ns1, ns2}));
  EXPECT_TRUE(broker->history_workspace_namespaces(other_workspace)->empty());

  // A registration without a workspace is the profile's only.
  const std::string ns3(64, '3');
  const std::string pd = history::history_profile_digest("profile-1");
  put("computer-use-history/profile-index/" + pd + "/namespaces/" + ns3,
      R"({"schema_version":1,"profile_digest":")" + pd + R"(","workspace_digest":null,"namespace":")" + ns3 + R"("})");
  EXPECT_EQ(broker->history_profile_namespaces("profile-1")->size(), 3u);
  EXPECT_EQ(broker->history_workspace_namespaces(workspace)->size(), 2u);

  // One broken registration fails every listing of the profile.
  put("computer-use-history/profile-index/" + pd + "/namespaces/" + ns3,
      R"({"schema_version":2,"profile_digest":")" + pd + R"(","namespace":")" + ns3 + R"("})");
  EXPECT_EQ(broker->history_workspace_namespaces(workspace).error(), kKeyInvalid);
  EXPECT_EQ(broker->history_namespace_register(workspace, std::string(64, '4')).error(), kKeyInvalid);
}

TEST_F(History, RegistrationsAreDestroyedByWorkspaceOrByProfile) {
  const std::string ns(64, '5');
  ASSERT_TRUE(broker->history_namespace_register(workspace, ns));
  EXPECT_EQ(broker->history_namespace_registration_destroy(other_workspace, ns).error(), kKeyInvalid);
  ASSERT_TRUE(broker->history_profile_namespace_registration_destroy("profile-1", ns));
  EXPECT_TRUE(broker->history_profile_namespaces("profile-1")->empty());

  // An absent registration still has its key destroyed.
  store.clear_requests();
  ASSERT_TRUE(broker->history_namespace_registration_destroy(workspace, ns));
  EXPECT_EQ(store.requests_to("/metadata/").front().method, "DELETE");

  // A destruction that reported success while the record stays.
  ASSERT_TRUE(broker->history_namespace_register(workspace, ns));
  const std::string pd = history::history_profile_digest("profile-1");
  const std::string metadata =
      "/v1/kelto-credentials-v1/metadata/computer-use-history/profile-index/" + pd + "/namespaces/" + ns;
  store.fault("DELETE", metadata, R"({"status":204})");
  store.fault("GET", metadata, R"({"status":404})");
  EXPECT_EQ(broker->history_namespace_registration_destroy(workspace, ns).error(),
            "computer_history_vault_key_destroy_failed");
  // One that reported a failure is that failure.
  store.fault("DELETE", metadata, R"({"status":204})");
  EXPECT_EQ(broker->history_namespace_registration_destroy(workspace, ns).error(), kKeyUnavailable);
}

TEST_F(History, AWorkspaceIsPausedWhileItsControlExists) {
  EXPECT_FALSE(*broker->history_workspace_paused(workspace));
  store.clear_requests();
  ASSERT_TRUE(broker->history_workspace_set_paused(workspace, false));
  for (const auto& r : store.requests()) EXPECT_NE(r.method, "POST") << r.path;

  ASSERT_TRUE(broker->history_workspace_set_paused(workspace, true));
  ASSERT_TRUE(broker->history_workspace_set_paused(workspace, true));
  EXPECT_TRUE(*broker->history_workspace_paused(workspace));
  const std::string pd = history::history_profile_digest("profile-1");
  const std::string wd = history::history_workspace_digest(workspace);
  auto versions = store.requests_to("/data/computer-use-history/profile-index/" + pd + "/workspace-controls/" + wd);
  EXPECT_EQ(std::count_if(versions.begin(), versions.end(), [](const auto& r) { return r.method == "POST"; }), 2);
  EXPECT_EQ(*broker->history_profile_workspace_digests("profile-1"), std::vector<std::string>{wd});

  ASSERT_TRUE(broker->history_workspace_set_paused(workspace, false));
  EXPECT_FALSE(*broker->history_workspace_paused(workspace));

  // A control that is not valid blocks every use until removed.
  const std::string control = "computer-use-history/profile-index/" + pd + "/workspace-controls/" + wd;
  put(control, R"({"schema_version":1,"profile_digest":")" + pd + R"(","workspace_digest":")" + wd +
                   R"(","paused":false})");
  EXPECT_EQ(broker->history_workspace_paused(workspace).error(), kKeyInvalid);
  EXPECT_EQ(broker->history_workspace_set_paused(workspace, true).error(), kKeyInvalid);
  EXPECT_EQ(broker->history_workspace_set_paused(workspace, false).error(), kKeyInvalid);
  EXPECT_EQ(broker->history_workspace_set_paused(other_workspace, true).error(), kKeyInvalid);
  EXPECT_EQ(broker->history_workspace_control_destroy_by_digest("profile-1", "xyz").error(), kScopeInvalid);
}

TEST_F(History, AProfileHoldsAtMost1024Registrations) {
  const std::string pd = history::history_profile_digest("profile-1");
  const std::string wd = history::history_workspace_digest(workspace);
  std::string records = "{";
  for (int i = 0; i < 1024; ++i) {
    char ns[65];
    std::snprintf(ns, sizeof ns, "%064x", i + 1);
    if (i > 0) records += ",";
    records += json::quote("computer-use-history/profile-index/" + pd + "/namespaces/" + ns) + ":" +
               R"({"schema_version":1,"profile_digest":")" + pd + R"(","workspace_digest":")" + wd +
               R"(","namespace":")" + ns + R"("})";
  }
  store.seed(R"({"records":)" + records + "}}");
  EXPECT_EQ(broker->history_namespace_register(workspace, std::string(64, 'f')).error(), kKeyUnavailable);
  char existing[65];
  std::snprintf(existing, sizeof existing, "%064x", 7);
  EXPECT_TRUE(broker->history_namespace_register(workspace, existing));
}

}  // namespace
}  // namespace kelto::credentials
