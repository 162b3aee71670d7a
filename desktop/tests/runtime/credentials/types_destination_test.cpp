#include <gtest/gtest.h>

#include <string>

#include "kelto_core/record.hpp"
#include "runtime/credentials/types/destination.hpp"

namespace kelto::credentials {
namespace {

Destination website(std::string origin = "https://example.com", std::string receiver = "/login",
                    std::string flow = "flow-1") {
  return {WebsiteDestination{std::move(origin), "in_app:profile-1", std::move(flow), std::move(receiver)}};
}
Destination google(std::string profile = "in_app:profile-1", std::uint8_t revision = 1) {
  return {GoogleDestination{std::move(profile), revision}};
}
Destination imported(std::string origin = "https://example.com", std::string profile = "in_app:profile-1") {
  return {ImportedWebsiteDestination{std::move(origin), std::move(profile)}};
}
Destination native(std::string identity = "macos:com.example.mail", std::optional<std::string> service = {},
                   std::string flow = "flow-1") {
  return {NativeAppDestination{std::move(identity), std::move(service), std::move(flow)}};
}

TEST(DestinationRules, EachKindIsValidatedByItsOwnRules) {
  struct Case {
    const char* name;
    Destination destination;
    bool valid;
  };
  const Case cases[] = {
      {"website", website(), true},
      {"website on another port", website("https://example.com:8443"), true},
      {"website origin with port 443", website("https://example.com:443"), false},
      {"website origin with trailing slash", website("https://example.com/"), false},
      {"website origin with path", website("https://example.com/a"), false},
      {"website origin in upper case", website("https://Example.com"), false},
      {"website over http", website("http://example.com"), false},
      {"website with the root receiver", website("https://example.com", "/"), true},
      {"receiver with query", website("https://example.com", "/login?x"), false},
      {"receiver with fragment", website("https://example.com", "/login#x"), false},
      {"receiver without leading slash", website("https://example.com", "login"), false},
      {"empty receiver", website("https://example.com", ""), false},
      {"receiver of 4,096 bytes", website("https://example.com", "/" + std::string(4095, 'p')), true},
      {"receiver of 4,097 bytes", website("https://example.com", "/" + std::string(4096, 'p')), false},
      {"receiver with override", website("https://example.com", "/a\xE2\x80\xAE"), false},
      {"flow of 512 bytes", website("https://example.com", "/", std::string(512, 'f')), true},
      {"flow of 513 bytes", website("https://example.com", "/", std::string(513, 'f')), false},
      {"website any profile reference", Destination{WebsiteDestination{"https://example.com", "chrome:Default",
                                                                       "flow", "/"}},
       true},
      {"google", google(), true},
      {"google revision 2", google("in_app:profile-1", 2), false},
      {"google revision 0", google("in_app:profile-1", 0), false},
      {"google empty in-app reference", google("in_app:"), false},
      {"google padded in-app reference", google("in_app: profile-1"), false},
      {"google without in-app prefix", google("profile-1"), false},
      {"imported", imported(), true},
      {"imported non-canonical origin", imported("https://example.com:443"), false},
      {"imported outside the in-app browser", imported("https://example.com", "chrome:Default"), false},
      {"native", native(), true},
      {"native with service", native("macos:com.example.mail", "service-1"), true},
      {"native padded service", native("macos:com.example.mail", "service-1 "), false},
      {"native other platform", native("linux:com.example.mail"), false},
      {"native padded identity", native("macos:com.example.mail "), false},
      {"native identity of 513 bytes", native("macos:" + std::string(507, 'a')), false},
      {"native identity of 512 bytes", native("macos:" + std::string(506, 'a')), true},
      {"native identity with a mark", native("macos:com.\xE2\x80\x8F" "example"), false},
      {"native empty flow", native("macos:com.example.mail", {}, ""), false},
  };
  for (const auto& c : cases) {
    auto status = c.destination.validate();
    EXPECT_EQ(status.has_value(), c.valid) << c.name;
    if (!status) {
      EXPECT_EQ(status.error(), "credential_destination_invalid") << c.name;
    }
  }
}

TEST(DestinationRules, CanonicalOriginUnderTheCredentialCode) {
  EXPECT_EQ(canonical_origin("https://B\xC3\x9C" "CHER.de/").value(), "https://xn--bcher-kva.de");
  EXPECT_EQ(canonical_origin("https://xn--bcher-kva.de").value(), "https://xn--bcher-kva.de");
  EXPECT_EQ(canonical_origin("https://example.com:443/").value(), "https://example.com");
  EXPECT_EQ(canonical_origin("http://example.com").error(), "credential_destination_invalid");
}

TEST(DestinationLabels, LabelAndKindFollowTheKind) {
  EXPECT_EQ(website().label(), "https://example.com");
  EXPECT_EQ(imported().label(), "https://example.com");
  EXPECT_EQ(native().label(), "macos:com.example.mail");
  EXPECT_EQ(google().label(), kGoogleSignInOrigin);
  EXPECT_EQ(google().kind_name(), "google");
  EXPECT_EQ(native().kind_name(), "native_app");
  EXPECT_EQ(imported().kind_name(), "imported_website");

  DestinationSummary summary{"ref", "https://example.com", "website", true, false};
  EXPECT_EQ(json::write(summary.to_value()),
            R"({"canChangePassword":false,"canSignIn":true,"destinationRef":"ref","kind":"website",)"
            R"("label":"https://example.com"})");
}

Result<Destination> read(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return std::unexpected(value.error());
  Destination out;
  KELTO_TRY_STATUS(json::Codec<Destination>::read(*value, out));
  return out;
}

TEST(DestinationJson, WritesKindFirstAndReadsStrictly) {
  EXPECT_EQ(json::write(native()),
            R"({"kind":"native_app","canonical_identity":"macos:com.example.mail","service_identity":null,)"
            R"("flow_signature":"flow-1"})");
  EXPECT_EQ(json::write(google()), R"({"kind":"google","browser_profile":"in_app:profile-1","adapter_revision":1})");
  for (const auto& d : {website(), google(), imported(), native(), native("macos:a", "svc")}) {
    auto back = read(json::write(d));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, d);
  }

  auto last = read(R"({"origin":"https://example.com","browser_profile":"p","flow_signature":"f",)"
                   R"("receiver_path":"/","kind":"website"})");
  ASSERT_TRUE(last) << last.error();
  EXPECT_EQ(*last, (Destination{WebsiteDestination{"https://example.com", "p", "f", "/"}}));
  auto absent_service = read(R"({"kind":"native_app","canonical_identity":"macos:a","flow_signature":"f"})");
  ASSERT_TRUE(absent_service) << absent_service.error();
  EXPECT_EQ(*absent_service, native("macos:a", {}, "f"));

  struct Refused {
    const char* text;
    const char* reason;
  };
  const Refused refused[] = {
      {R"({"kind":"website","origin":"https://example.com","browser_profile":"p","flow_signature":"f",)"
       R"("receiver_path":"/","adapter_revision":1})",
       "json_unknown_key"},
      {R"({"origin":"https://example.com","browser_profile":"p"})", "json_missing_key"},
      {R"({"kind":"ftp_site","origin":"https://example.com"})", "json_unknown_variant"},
      {R"({"kind":"imported_website","origin":"https://example.com"})", "json_missing_key"},
      {R"({"kind":"google","browser_profile":"in_app:p","adapter_revision":256})", "json_number_out_of_range"},
      {R"({"kind":"google","browser_profile":"in_app:p","adapter_revision":1.0})", "json_number_out_of_range"},
      {R"({"kind":"google","browser_profile":"in_app:p","adapter_revision":-1})", "json_number_out_of_range"},
      {R"({"kind":"google","kind":"google","browser_profile":"in_app:p","adapter_revision":1})",
       "json_duplicate_key"},
      {R"({"kind":"imported_website","origin":"https://a.com","origin":"https://a.com","browser_profile":"p"})",
       "json_duplicate_key"},
      {R"({"kind":7})", "json_type_invalid"},
  };
  for (const auto& r : refused) {
    auto d = read(r.text);
    ASSERT_FALSE(d) << r.text;
    EXPECT_EQ(d.error(), r.reason) << r.text;
  }
}

}  // namespace
}  // namespace kelto::credentials
