#include <gtest/gtest.h>

#include <string>

#include "request_support.hpp"
#include "runtime/channel/families/viewer/viewer_records.hpp"
#include "runtime/channel/protocol/wire_request.hpp"

namespace kelto::runtime_control {
namespace {

using testing::expect_cases;
using testing::read_payload;
using testing::request;

const std::string kOwner = R"({"profile_id":"p","account_id":"a","tenant_id":"t","workspace_id":"w"})";

std::string scope(std::string_view host, std::string_view kind = R"("docx")", std::string_view extra = {}) {
  return R"({"host":)" + std::string(host) + R"(,"tab_id":"tab","draft_key":"k","expected_content_sha256":"sha",)"
         R"("file_kind":)" +
         std::string(kind) + R"(,"byte_size":10)" + std::string(extra) + "}";
}

std::string close_draft(std::string_view scope_text, std::string_view extra = R"(,"ticket_id":"tk")") {
  return request("viewer_close_library_draft", R"("scope":)" + std::string(scope_text) + std::string(extra));
}

const std::string kHost = R"({"kind":"library","owner":)" + kOwner + "}";

TEST(RecordsViewer, DraftScopeWithItsTaggedHost) {
  expect_cases({
      {"host by name", close_draft(scope(kHost)), true},
      {"host tag after its fields", close_draft(scope(R"({"owner":)" + kOwner + R"(,"kind":"library"})")), true},
      {"host by index", close_draft(scope(R"({"kind":0,"owner":)" + kOwner + "}")), true},
      {"host as array", close_draft(scope(R"(["library",)" + kOwner + "]")), true},
      {"host as array by index", close_draft(scope(R"([0,["p","a","t","w"]])")), true},
      {"host index 1", close_draft(scope(R"({"kind":1,"owner":)" + kOwner + "}")), false},
      {"host index negative", close_draft(scope(R"({"kind":-0.0,"owner":)" + kOwner + "}")), false},
      {"host other name", close_draft(scope(R"({"kind":"folder","owner":)" + kOwner + "}")), false},
      {"host name in other case", close_draft(scope(R"({"kind":"Library","owner":)" + kOwner + "}")), false},
      {"host without kind", close_draft(scope(R"({"owner":)" + kOwner + "}")), false},
      {"host kind twice", close_draft(scope(R"({"kind":"library","kind":"library","owner":)" + kOwner + "}")), false},
      {"host with a further key", close_draft(scope(R"({"kind":"library","owner":)" + kOwner + R"(,"x":1})")), false},
      {"owner missing a key", close_draft(scope(R"({"kind":"library","owner":{"profile_id":"p"}})")), false},
      {"owner as a short array", close_draft(scope(R"({"kind":"library","owner":["p","a","t"]})")), false},
      {"byte size as text", close_draft(R"({"host":)" + kHost +
                                        R"(,"tab_id":"t","draft_key":"k","expected_content_sha256":"s","file_kind":"text","byte_size":"10"})"),
       false},
      {"byte size missing",
       close_draft(R"({"host":)" + kHost + R"(,"tab_id":"t","draft_key":"k","expected_content_sha256":"s","file_kind":"text"})"),
       false},
      {"kind in capitals", close_draft(scope(kHost, R"("DOCX")")), false},
      {"kind outside the four", close_draft(scope(kHost, R"("pdf")")), false},
      {"kind as unit object", close_draft(scope(kHost, R"({"pptx":null})")), true},
      {"kind as empty-object unit", close_draft(scope(kHost, R"({"xlsx":{}})")), true},
      {"kind object with a value", close_draft(scope(kHost, R"({"xlsx":1})")), false},
      {"kind object with two names", close_draft(scope(kHost, R"({"xlsx":null,"text":null})")), false},
      {"scope with a further key", close_draft(scope(kHost, R"("text")", R"(,"x":1)")), false},
      {"scope as array", close_draft(R"([)" + kHost + R"(,"t","k","s","text",1])"), true},
      {"scope array missing a value", close_draft(R"([)" + kHost + R"(,"t","k","s","text"])"), false},
      {"session null", close_draft(scope(kHost), R"(,"ticket_id":"tk","viewer_session_id":null)"), true},
      {"without ticket", close_draft(scope(kHost), ""), false},
      {"close with an unlisted key", close_draft(scope(kHost), R"(,"ticket_id":"tk","x":1)"), false},
  });

  auto draft = read_payload<ViewerCloseLibraryDraftRequest>(close_draft(scope(R"({"kind":0,"owner":)" + kOwner + "}",
                                                                              R"({"pptx":null})")));
  EXPECT_EQ(draft.scope.file_kind, ViewerLibraryNewKindWire::pptx);
  EXPECT_EQ(std::get<ViewerLibraryHostWire::Library>(draft.scope.host.host).owner.workspace_id, "w");
  EXPECT_FALSE(draft.viewer_session_id);
  EXPECT_EQ(draft.ticket_id.reveal(), "tk");
  // Written back, the host always carries its name.
  EXPECT_EQ(json::write(draft.scope),
            R"({"host":{"kind":"library","owner":{"profile_id":"p","account_id":"a","tenant_id":"t","workspace_id":"w"}},)"
            R"("tab_id":"tab","draft_key":"k","expected_content_sha256":"sha","file_kind":"pptx","byte_size":10})");
}

TEST(RecordsViewer, NamedRecordsAndInlinePayloads) {
  const std::string ticket = R"("profile_id":"p","chat_id":"c","tab_id":"t","purpose":"view","canonical_path":"/f")";
  expect_cases({
      {"source ticket without the optional keys", request("viewer_mint_source_open_ticket", ticket + R"(,"source_key":"s")"),
       true},
      {"source ticket without source key", request("viewer_mint_source_open_ticket", ticket), false},
      {"source ticket with an unlisted key",
       request("viewer_mint_source_open_ticket", ticket + R"(,"source_key":"s","x":1)"), false},
      {"open ticket with an unlisted key twice", request("viewer_mint_open_ticket", ticket + R"(,"x":1,"x":2)"), true},
      {"open ticket purpose twice", request("viewer_mint_open_ticket", ticket + R"(,"purpose":"view")"), false},
      {"open ticket revision null", request("viewer_mint_open_ticket", ticket + R"(,"expected_revision":null)"), true},
      {"reconcile reference",
       request("viewer_reconcile_source_reference",
               R"("profile_id":"p","chat_id":"c","tab_id":"t","source_key":"s","expected_content_sha256":"h")"),
       true},
      {"revoke source", request("viewer_revoke_source", R"("profile_id":"p","source_key":"s")"), true},
      {"revoke source in chat without chat", request("viewer_revoke_source_in_chat", R"("profile_id":"p","source_key":"s")"),
       false},
      {"revoke project sources",
       request("viewer_revoke_project_sources_in_chat", R"("profile_id":"p","project_scope_key":"k","chat_id":"c")"), true},
      {"shared range negative length",
       request("viewer_read_shared_range",
               R"("viewer_session_id":"v","sharing_grant_id":"g","chat_id":"c","source_revision":"r","offset":0,"length":-1)"),
       false},
      {"shared range offset with a fraction",
       request("viewer_read_shared_range",
               R"("viewer_session_id":"v","sharing_grant_id":"g","chat_id":"c","source_revision":"r","offset":0.5,"length":1)"),
       false},
      {"shared create with any file kind text",
       request("viewer_begin_shared_create",
               R"("profile_id":"p","chat_id":"c","file_kind":"Markdown","filename":"a.md","destination":"d",)"
               R"("total_bytes":3,"candidate_sha256":"h")"),
       true},
      {"restore ticket", request("viewer_mint_restore_ticket",
                                 R"("profile_id":"p","chat_id":"c","tab_id":"t","capability_kind":"k","capability_base64":"QQ==")"),
       true},
      {"cookie page without offset",
       request("viewer_read_source_cookie_import_page", R"("profile_id":"p","source_id":"s","operation_id":"o","claim_id":"c")"),
       false},
  });
  auto ticket_read =
      read_payload<ViewerSourceOpenTicketRequest>(request("viewer_mint_source_open_ticket", ticket + R"(,"source_key":"s")"));
  EXPECT_FALSE(ticket_read.expected_revision);
  EXPECT_FALSE(ticket_read.project_scope_key);
}

TEST(RecordsViewer, LibraryRequestsNameOneAction) {
  expect_cases({
      {"action beside the operation", request("viewer_library_primary", R"("x":1,"action":"open")"), true},
      {"action missing", request("viewer_library_save_as", R"("x":1)"), false},
      {"action twice", request("viewer_library_native_file", R"("action":"a","action":"a")"), false},
      {"action not text", request("viewer_library_foreground_admit", R"("action":1)"), false},
  });
  auto primary = read_payload<payload::ViewerLibraryPrimary>(request("viewer_library_primary", R"("b":2,"action":"open")"));
  EXPECT_EQ(primary.action, "open");
  EXPECT_EQ(json::write(primary.request), R"({"b":2,"action":"open"})");
}

TEST(RecordsViewer, SafariProfileNames) {
  struct Case {
    std::string name;
    bool valid;
  };
  const std::vector<Case> names = {
      {"Personal.json", true},
      {"Work.JSON", true},
      {".json", true},
      {"Résumé.Json", true},
      {std::string(235, 'a') + ".json", true},
      {"", false},
      {"json", false},
      {"a.jsonx", false},
      {"a.json ", false},
      {"a/b.json", false},
      {"a\\b.json", false},
      {"a\tb.json", false},
      {"a\x7f.json", false},
      {"a\xc2\x85.json", false},             // U+0085
      {"a\xe2\x80\xae.json", false},         // U+202E
      {"a\xe2\x81\xa6.json", false},         // U+2066
      {"a\xe2\x80\xaf.json", true},          // U+202F is not a bidirectional control
      {std::string(236, 'a') + ".json", false},
  };
  for (const auto& c : names) {
    SCOPED_TRACE(c.name);
    std::string quoted;
    json::append_string(quoted, c.name);
    auto read = read_wire_request(request("viewer_choose_safari_profiles",
                                          R"("profile_id":"p","names":["Default.json",)" + quoted + "]"));
    EXPECT_EQ(read.has_value(), c.valid);
    EXPECT_EQ(PrivateSafariProfileName::valid(c.name), c.valid);
  }

  expect_cases({
      {"empty list", request("viewer_choose_safari_profiles", R"("names":[])"), true},
      {"names missing", request("viewer_choose_safari_profiles", R"("profile_id":"p")"), false},
      {"names twice", request("viewer_choose_safari_profiles", R"("names":[],"names":[])"), false},
      {"a name that is not text", request("viewer_choose_safari_profiles", R"("names":[1])"), false},
      {"names null", request("viewer_choose_safari_profiles", R"("names":null)"), false},
  });

  auto chosen = read_payload<payload::ViewerChooseSafariProfiles>(request(
      "viewer_choose_safari_profiles", R"("source_id":"s","names":["A.json","B.JSON"],"profile_id":"p","operation_id":"o")"));
  ASSERT_EQ(chosen.names.size(), 2u);
  EXPECT_EQ(chosen.names[1].text(), "B.JSON");
  // The viewer family's own fields stay for its reader, in their order.
  EXPECT_EQ(json::write(chosen.fields.payload), R"({"source_id":"s","profile_id":"p","operation_id":"o"})");

  // A refused name leaves nothing readable in the buffered request.
  auto buffered = json::parse(R"({"names":["private-profile-name.json","bad/private-profile-name.json"],"x":"kept"})").value();
  payload::ViewerChooseSafariProfiles out;
  EXPECT_FALSE(payload::ViewerChooseSafariProfiles::read_json(buffered, out));
  EXPECT_EQ(json::write(buffered).find("private"), std::string::npos);
}

}  // namespace
}  // namespace kelto::runtime_control
