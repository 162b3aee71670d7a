#include <gtest/gtest.h>

#include <set>
#include <span>
#include <string>

#include "kelto_core/record.hpp"
#include "runtime/credentials/types/identifiers.hpp"
#include "runtime/credentials/types/owner.hpp"

namespace kelto::credentials {
namespace {

CredentialOwner owner(std::string profile = "profile-1", std::string account = "acct", std::string tenant = "tenant",
                      std::string workspace = "ws") {
  return {std::move(profile), std::move(account), std::move(tenant), std::move(workspace)};
}

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out.append(piece);
  return out;
}

TEST(CredentialOwnerRules, FieldsAreCheckedByBytesPaddingAndControls) {
  struct Case {
    const char* name;
    std::string field;
    bool accepted;
  };
  const Case cases[] = {
      {"256 bytes", std::string(256, 'p'), true},
      {"257 bytes", std::string(257, 'p'), false},
      {"86 three-byte characters", repeat("\xE2\x82\xAC", 86), false},
      {"85 three-byte characters", repeat("\xE2\x82\xAC", 85), true},
      {"empty", "", false},
      {"leading space", " p", false},
      {"trailing tab", "p\t", false},
      {"trailing no-break space", "p\xC2\xA0", false},
      {"leading ideographic space", "\xE3\x80\x80p", false},
      {"inner space and slash", "p q/r", true},
      {"right-to-left mark", "p\xE2\x80\x8Fq", true},
      {"non-Latin letters", "\xD0\xBF\xD1\x80\xD0\xBE", true},
      {"line feed inside", "p\nq", false},
      {"C1 control", "p\xC2\x85q", false},
      {"DEL", "p\x7Fq", false},
      {"malformed UTF-8", "p\xFFq", false},
  };
  for (const auto& c : cases) {
    // The field is tried in every position, so no field is skipped.
    for (int position = 0; position < 4; ++position) {
      auto o = owner();
      std::string* fields[] = {&o.profile_id, &o.account_id, &o.tenant_id, &o.workspace_id};
      *fields[position] = c.field;
      auto status = o.validate();
      EXPECT_EQ(status.has_value(), c.accepted) << c.name << " at " << position;
      if (!status) {
        EXPECT_EQ(status.error(), "credential_owner_invalid");
      }
      EXPECT_EQ(o.prefix().has_value(), c.accepted) << c.name << " at " << position;
    }
  }
}

TEST(CredentialOwnerRules, PrefixHashesTheProfileAloneAndEveryFieldWithItsLength) {
  struct Case {
    CredentialOwner owner;
    const char* owner_digest;
  };
  // Computed once with sha256sum over the 8-byte big-endian lengths and bytes.
  const Case cases[] = {
      {owner(), "93cc95f8322cbb16e92193645c500f5478cda192e0866f2aacd505172dd04817"},
      {owner("profile-1", "ab", "c"), "5c34836490a98929a964bc017f1ca379e4d2cce39e5dcb75ef97fa5ea74e1a74"},
      {owner("profile-1", "a", "bc"), "a4164187d652b5937ed74f7e25be3ca166be890664237b40462cd7bafc51f706"},
      {owner("profile-1", "acct", "tenant", "ws2"), "5122a8d236435f46316a06e68587fca096e41902c8d2d08ba6c68d7ae46cd070"},
  };
  const std::string profile_digest = "50135a426adc9d099a1a73d202e668afc2c43cf4adb651a15c7f210e68a8de07";
  for (const auto& c : cases) {
    auto prefix = c.owner.prefix();
    ASSERT_TRUE(prefix) << prefix.error();
    EXPECT_EQ(*prefix, "profiles/" + profile_digest + "/owners/" + c.owner_digest + "/accounts");
    EXPECT_EQ(prefix->size(), kOwnerPrefixLength);
    EXPECT_EQ(std::count(prefix->begin(), prefix->end(), '/'), 4);
  }
}

TEST(CredentialOwnerJson, ReadsTheFourKeysStrictlyOrAsAnArray) {
  // As a member of a request or a stored record.
  auto read = [](std::string_view text) -> Result<CredentialOwner> {
    auto value = json::parse(text);
    EXPECT_TRUE(value);
    CredentialOwner out;
    KELTO_TRY_STATUS(json::Codec<CredentialOwner>::read(*value, out));
    return out;
  };
  auto good = read(R"({"workspace_id":"ws","profile_id":"profile-1","account_id":"acct","tenant_id":"tenant"})");
  ASSERT_TRUE(good) << good.error();
  EXPECT_EQ(*good, owner());
  auto array = read(R"(["profile-1","acct","tenant","ws"])");
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(*array, owner());

  EXPECT_EQ(read(R"({"profile_id":"p","account_id":"a","tenant_id":"t","workspace_id":"w","x":"y"})").error(),
            "json_unknown_key");
  EXPECT_EQ(read(R"({"profile_id":"p","account_id":"a","tenant_id":"t"})").error(), "json_missing_key");
  EXPECT_EQ(read(R"({"profile_id":"p","account_id":"a","tenant_id":"t","workspace_id":"w","tenant_id":"t"})")
                .error(),
            "json_duplicate_key");
  EXPECT_FALSE(read(R"(["p","a","t"])"));
  EXPECT_EQ(read(R"({"profile_id":"p","account_id":"a","tenant_id":"t","workspace_id":1})").error(),
            "json_type_invalid");

  EXPECT_EQ(json::write(owner()),
            R"({"profile_id":"profile-1","account_id":"acct","tenant_id":"tenant","workspace_id":"ws"})");
}

TEST(CredentialReferences, ReferenceAndPresentationRules) {
  struct Case {
    const char* name;
    std::string text;
    bool reference;
    bool unsafe;
  };
  const Case cases[] = {
      {"512 bytes", std::string(512, 'r'), true, false},
      {"513 bytes", std::string(513, 'r'), false, false},
      {"empty", "", false, false},
      {"trailing space", "ref ", false, false},
      {"leading no-break space", "\xC2\xA0ref", false, false},
      {"right-to-left override", "a\xE2\x80\xAE" "b", false, true},
      {"line feed", "a\nb", false, true},
      {"right-to-left mark", "a\xE2\x80\x8F" "b", false, true},
      {"arabic letter mark", "a\xD8\x9C" "b", false, true},
      {"first isolate", "a\xE2\x81\xA6" "b", false, true},
      {"pop isolate", "a\xE2\x81\xA9" "b", false, true},
      {"C1 control", "a\xC2\x9F" "b", false, true},
      {"zero-width space is not in the set", "a\xE2\x80\x8B" "b", true, false},
      {"byte order mark is not in the set", "a\xEF\xBB\xBF" "b", true, false},
      {"inner space", "in app", true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(valid_reference(c.text), c.reference) << c.name;
    EXPECT_EQ(unsafe_credential_presentation(c.text), c.unsafe) << c.name;
  }
  // An owner field may hold what a reference refuses: owner texts are hashed, not shown.
  EXPECT_TRUE(owner("p\xE2\x80\x8F").validate());
  EXPECT_FALSE(valid_reference("p\xE2\x80\x8F"));
}

TEST(CredentialIdentifiers, FreshIdsAreLowerHexOfThirtyTwoDrawnBytes) {
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    auto id = fresh_id();
    ASSERT_TRUE(id) << id.error();
    EXPECT_TRUE(lower_hex_id(*id)) << *id;
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 8u);

  std::size_t asked = 0;
  auto counting = [&](std::span<std::uint8_t> out) {
    asked = out.size();
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i == 0 ? 0xAB : i);
    return true;
  };
  auto drawn = fresh_id(counting);
  ASSERT_TRUE(drawn);
  EXPECT_EQ(asked, 32u);
  EXPECT_EQ(drawn->substr(0, 6), "ab0102");

  auto failing = [](std::span<std::uint8_t>) { return false; };
  EXPECT_EQ(fresh_id(failing).error(), "credential_entropy_unavailable");

  EXPECT_FALSE(lower_hex_id(std::string(63, 'a')));
  EXPECT_FALSE(lower_hex_id(std::string(65, 'a')));
  EXPECT_FALSE(lower_hex_id(std::string(63, 'a') + "A"));
}

TEST(CredentialConsent, VersionComesFromTheManifest) {
  auto current = current_consent_version();
  ASSERT_TRUE(current) << current.error();
  EXPECT_EQ(*current, "2026-11-privacy-v118");

  const char* refused[] = {
      "{",
      R"({"product":"x"})",
      R"({"legal":{}})",
      R"({"legal":{"privacy_version":7}})",
      R"({"legal":{"privacy_version":""}})",
      R"({"legal":{"privacy_version":" v1"}})",
      R"({"legal":{"privacy_version":"v\u202e1"}})",
      R"({"legal":"v1"})",
  };
  for (const char* manifest : refused) {
    EXPECT_EQ(consent_version_from(manifest).error(), "credential_consent_unavailable") << manifest;
  }
  EXPECT_EQ(consent_version_from(R"({"legal":{"privacy_version":"v2"}})").value(), "v2");
}

}  // namespace
}  // namespace kelto::credentials
