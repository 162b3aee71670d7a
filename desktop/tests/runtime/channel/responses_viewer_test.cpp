#include <gtest/gtest.h>

#include <string>

#include "response_support.hpp"
#include "runtime/channel/families/viewer/viewer_responses.hpp"

namespace kelto::runtime_control {
namespace {

using testing::answer;

ViewerLibraryHostWire host() { return {ViewerLibraryHostWire::Library{{"p", "a", "t", "w"}}}; }

constexpr std::string_view kHost =
    R"({"kind":"library","owner":{"profile_id":"p","account_id":"a","tenant_id":"t","workspace_id":"w"}})";

TEST(ResponsesViewer, LibraryAnswersLeaveOutAbsentTicketAndFile) {
  ViewerLibrarySourceResponse source;
  source.scope = {host(), "tab", "key", "sha"};
  source.runtime_epoch = "ep";
  source.state = "reserved";
  EXPECT_EQ(answer(source), R"({"kind":"viewer_library_source","scope":{"host":)" + std::string(kHost) +
                                R"(,"tab_id":"tab","source_key":"key","expected_content_sha256":"sha"},)"
                                R"("runtime_epoch":"ep","state":"reserved"})");

  ViewerLibraryDraftResponse draft;
  draft.scope = {host(), "tab", "draft", "sha", ViewerLibraryNewKindWire::xlsx, 42};
  draft.runtime_epoch = "ep";
  draft.state = "prepared";
  draft.ticket_id = "tk";
  draft.file = json::parse(R"({"size":1,"name":"a"})").value();
  draft.file->normalize();
  EXPECT_EQ(answer(draft), R"({"kind":"viewer_library_draft","scope":{"host":)" + std::string(kHost) +
                               R"(,"tab_id":"tab","draft_key":"draft","expected_content_sha256":"sha",)"
                               R"("file_kind":"xlsx","byte_size":42},"runtime_epoch":"ep","state":"prepared",)"
                               R"("ticket_id":"tk","file":{"name":"a","size":1}})");

  for (auto kind : {ViewerLibraryNewKindWire::text, ViewerLibraryNewKindWire::docx, ViewerLibraryNewKindWire::pptx}) {
    EXPECT_EQ(json::write(kind), "\"" + std::string(json::enum_name(kind)) + "\"");
  }
}

TEST(ResponsesViewer, RevocationsAndSelections) {
  ViewerRevocationResponse all{"all", std::nullopt, std::nullopt, 3, "ep"};
  EXPECT_EQ(answer(all),
            R"({"kind":"viewer_revocation","scope":"all","profile_id":null,"chat_id":null,"revoked_sessions":3,)"
            R"("runtime_epoch":"ep"})");

  ViewerSourceRevocationResponse source{"p", "s", std::nullopt, 1, "ep"};
  EXPECT_EQ(answer(source),
            R"({"kind":"viewer_source_revocation","profile_id":"p","source_key":"s","revoked_sessions":1,)"
            R"("runtime_epoch":"ep"})");
  source.chat_id = "c";
  EXPECT_EQ(answer(source),
            R"({"kind":"viewer_source_revocation","profile_id":"p","source_key":"s","chat_id":"c",)"
            R"("revoked_sessions":1,"runtime_epoch":"ep"})");
  ViewerProjectSourceRevocationResponse project{"p", "k", "", 0, "ep"};
  EXPECT_EQ(answer(project),
            R"({"kind":"viewer_project_source_revocation","profile_id":"p","project_scope_key":"k","chat_id":"",)"
            R"("revoked_sessions":0,"runtime_epoch":"ep"})");

  ViewerSafariProfilesResponse none{"p", "s", "o", {}, true};
  EXPECT_EQ(answer(none),
            R"({"kind":"viewer_safari_profiles","profile_id":"p","source_id":"s","operation_id":"o",)"
            R"("selected_indices":[],"cancelled":true})");

  ViewerSourceReferenceResponse reference{"tk", "p", "c", "t", "s", "ep", "active", std::nullopt, "g", std::nullopt};
  EXPECT_EQ(answer(reference),
            R"({"kind":"viewer_source_reference","ticket_id":"tk","profile_id":"p","chat_id":"c","tab_id":"t",)"
            R"("source_key":"s","runtime_epoch":"ep","state":"active","sharing_grant_id":"g"})");
}

TEST(ResponsesViewer, FileLayerRefusalAndCreateAnswers) {
  ViewerFileRejectedResponse rejected{"viewer_shared_read_unavailable", "viewer_file_missing",
                                      "The file was moved or deleted."};
  EXPECT_EQ(answer(rejected),
            R"({"kind":"viewer_file_rejected","reason_code":"viewer_shared_read_unavailable",)"
            R"("viewer_file_reason_code":"viewer_file_missing","diagnosis":"The file was moved or deleted."})");

  ViewerSharedCreateFinishedResponse created;
  created.create_session_id = "cs";
  created.size_bytes = 5;
  created.runtime_epoch = "ep";
  EXPECT_EQ(answer(created),
            R"({"kind":"viewer_shared_create_finished","create_session_id":"cs","profile_id":"","chat_id":"",)"
            R"("display_name":"","file_kind":"","source_revision":"","size_bytes":5,"tab_id":null,)"
            R"("open_ticket_id":null,"open_ticket_expires_at_ms":null,"open_warning":null,"runtime_epoch":"ep"})");

  ViewerLibraryPrimaryResponse primary{"ce", json::Value(nullptr), json::parse(R"([1,{"b":2,"a":1}])").value()};
  primary.result.normalize();
  EXPECT_EQ(answer(primary),
            R"({"kind":"viewer_library_primary","control_epoch":"ce","binding":null,"result":[1,{"a":1,"b":2}]})");
}

}  // namespace
}  // namespace kelto::runtime_control
