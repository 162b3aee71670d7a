#include "kelto_computer_use_contract/authority.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelto::computer_use {
namespace {

// ------------------------------------------------------------ fixtures

constexpr std::string_view kShared =
    R"("contract_version":"kelto_computer_use_v4","request_id":"req-1","session_id":"sess-1","capability":"cap-secret-1")";
constexpr std::string_view kOwners =
    R"("profile_id":"p","account_id":"a","tenant_id":"t","workspace_id":"w","chat_id":"c","run_id":"r")";
constexpr std::string_view kChat = R"("profile_id":"p","account_id":"a","tenant_id":"t","workspace_id":"w","chat_id":"c")";
constexpr std::string_view kRun = R"("profile_id":"p","chat_id":"c","run_id":"r")";
constexpr std::string_view kNonce = "0123456789abcdef0123456789abcdef";
constexpr std::string_view kArtifact = "computer_recording_0123456789abcdef0123456789abcdef";

struct Row {
  std::string_view name;
  std::string own;  // the members after the four shared keys, in key order, all valid
};

// Written from the operations table, in operation order, so a row's index is
// its operation's.
const std::vector<Row>& operations() {
  static const std::vector<Row> rows = [] {
    auto owners = std::string(kOwners);
    return std::vector<Row>{
        {"status", ""},
        {"recover_input_monitor", ""},
        {"request_os_access", R"("permission":"screen_cast")"},
        {"set_enabled", R"("profile_id":"p","enabled":true)"},
        {"bind_run_identity", owners},
        {"history_status", owners},
        {"history_query", owners + R"(,"limit":50,"before_sequence":9,"search":"open mail","result_filter":"attention")"},
        {"history_pause", owners},
        {"history_resume", owners},
        {"history_qualification_saturate", owners + R"(,"qualification_nonce":")" + std::string(kNonce) + "\""},
        {"history_delete", owners},
        {"history_delete_chat_preflight", std::string(kChat)},
        {"history_delete_chat", std::string(kChat)},
        {"history_delete_profile", R"("profile_id":"p","account_id":"a","tenant_id":"t","workspace_id":"w")"},
        {"recording_start", owners + R"(,"target_scope":"primary_desktop","video_enabled":false)"},
        {"recording_status", owners + R"(,"after_turn":4294967295,"limit":100)"},
        {"recording_stop", owners + R"(,"after_turn":0,"limit":1)"},
        {"recording_handoff_ack", owners + R"(,"recording_artifact_id":")" + std::string(kArtifact) + "\""},
        {"revoke_authorization", R"("profile_id":"p","canonical_identity":"app:mail")"},
        {"cancel_run", std::string(kRun)},
        {"end_run", std::string(kRun)},
        {"invalidate_after_backend_restart", std::string(kRun)},
        {"live_preview", std::string(kRun)},
        {"session_state", std::string(kRun)},
        {"open_handoff_app", std::string(kRun) + R"(,"approval_request_id":"approval-1")"},
    };
  }();
  return rows;
}

const Row& row(std::string_view name) {
  for (const auto& r : operations()) {
    if (r.name == name) return r;
  }
  ADD_FAILURE() << "no row " << name;
  return operations().front();
}

// The record's members (without the operation name), in key order.
json::Object members(const Row& r) {
  std::string text = "{" + std::string(kShared);
  if (!r.own.empty()) text += "," + r.own;
  text += "}";
  auto parsed = json::parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed->as_object();
}

std::string object_text(std::string_view name, json::Object entries, std::size_t tag_at = 0) {
  tag_at = std::min(tag_at, entries.size());
  entries.insert(entries.begin() + static_cast<std::ptrdiff_t>(tag_at),
                 json::Member{"authority_operation", json::Value(name)});
  return json::write(json::Value(std::move(entries)));
}

std::string array_text(std::string_view name, const json::Object& entries) {
  json::Array values{json::Value(name)};
  for (const auto& m : entries) values.push_back(m.value);
  return json::write(json::Value(std::move(values)));
}

// The operation's valid record with some values replaced (raw JSON) or, for
// keys it does not hold, added at the end.
std::string with(std::string_view name, const std::vector<std::pair<std::string, std::string>>& changes) {
  auto entries = members(row(name));
  for (const auto& [key, raw] : changes) {
    auto value = json::parse(raw);
    EXPECT_TRUE(value) << raw;
    bool replaced = false;
    for (auto& m : entries) {
      if (m.key == key) {
        m.value = *value;
        replaced = true;
      }
    }
    if (!replaced) entries.push_back({key, *value});
  }
  return object_text(name, std::move(entries));
}

std::string without(std::string_view name, std::string_view key) {
  auto entries = members(row(name));
  std::erase_if(entries, [&](const json::Member& m) { return m.key == key; });
  return object_text(name, std::move(entries));
}

// Every member of the read record, optional ones as null; records have no
// written form of their own, so this is for comparing two reads only.
std::string dump(const ComputerAuthorityEnvelope& envelope) {
  return std::visit([](const auto& r) { return json::write(r); }, envelope.record());
}

std::string code_of(const Result<ComputerAuthorityEnvelope>& read) {
  return read ? std::string("read") : read.error().code();
}

// ------------------------------------------------------------ reading

TEST(AuthorityEnvelopeRead, EveryOperationReadsInBothFormsWithTheNameAnywhere) {
  for (std::size_t index = 0; index < operations().size(); ++index) {
    const Row& r = operations()[index];
    SCOPED_TRACE(r.name);
    auto entries = members(r);
    std::vector<std::string> texts;
    for (std::size_t at : {std::size_t{0}, std::size_t{2}, entries.size()}) {
      texts.push_back(object_text(r.name, entries, at));
    }
    texts.push_back(array_text(r.name, entries));
    std::optional<std::string> first;
    for (const auto& text : texts) {
      auto read = ComputerAuthorityEnvelope::deserialize(text);
      ASSERT_TRUE(read) << text << " " << read.error();
      EXPECT_EQ(static_cast<std::size_t>(read->operation()), index);
      EXPECT_EQ(read->operation_name(), r.name);
      EXPECT_EQ(read->request_id(), "req-1");
      EXPECT_EQ(read->capability().reveal(), "cap-secret-1");
      EXPECT_TRUE(read->validate()) << read->validate().error();
      if (!first) first = dump(*read);
      EXPECT_EQ(dump(*read), *first) << text;
    }
  }
}

// Each operation's key list, from the outside: every key it lists is needed
// (but the three optional ones of history_query), every key it does not list
// is refused, a repeated key is refused, and the array form holds exactly one
// value per key.
TEST(AuthorityEnvelopeRead, KeyListsAreExact) {
  std::set<std::string> all_keys;
  for (const auto& r : operations()) {
    for (const auto& m : members(r)) all_keys.insert(m.key);
  }
  const std::set<std::string> optional = {"before_sequence", "search", "result_filter"};
  for (const auto& r : operations()) {
    SCOPED_TRACE(r.name);
    auto entries = members(r);
    std::set<std::string> own;
    for (const auto& m : entries) {
      own.insert(m.key);
      bool is_optional = r.name == "history_query" && optional.contains(m.key);
      EXPECT_EQ(code_of(ComputerAuthorityEnvelope::deserialize(without(r.name, m.key))),
                is_optional ? "read" : "json_missing_key")
          << m.key;
      auto twice = entries;
      twice.push_back(m);
      EXPECT_EQ(code_of(ComputerAuthorityEnvelope::deserialize(object_text(r.name, twice))), "json_duplicate_key")
          << m.key;
    }
    for (const auto& key : all_keys) {
      if (own.contains(key)) continue;
      EXPECT_EQ(code_of(ComputerAuthorityEnvelope::deserialize(with(r.name, {{key, R"("x")"}}))), "json_unknown_key")
          << key;
    }
    auto shorter = entries;
    shorter.pop_back();
    auto longer = entries;
    longer.push_back(entries.back());
    EXPECT_EQ(code_of(ComputerAuthorityEnvelope::deserialize(array_text(r.name, shorter))),
              "json_array_length_invalid");
    EXPECT_EQ(code_of(ComputerAuthorityEnvelope::deserialize(array_text(r.name, longer))),
              "json_array_length_invalid");
  }
}

TEST(AuthorityEnvelopeRead, RefusalsByKind) {
  const std::string status = "{" + std::string(kShared);
  struct Case {
    std::string text;
    std::string_view code;
  };
  const std::vector<Case> cases = {
      // The operation name.
      {status + R"(,"authority_operation":"Status"})", "json_unknown_variant"},
      {status + R"(,"authority_operation":"history"})", "json_unknown_variant"},
      {status + "}", "json_missing_key"},
      {status + R"(,"authority_operation":"status","authority_operation":"status"})", "json_duplicate_key"},
      {status + R"(,"authority_operation":0})", "json_type_invalid"},
      {status + R"(,"authority_operation":{"status":null}})", "json_type_invalid"},
      {"[]", "json_array_length_invalid"},
      {R"([0,"kelto_computer_use_v4","req-1","sess-1","cap"])", "json_type_invalid"},
      {R"("status")", "json_type_invalid"},
      {"null", "json_type_invalid"},
      {R"({"authority_operation":"status"} x)", "json_syntax_invalid"},
      // The order of refusals: an unknown key wins over a missing one, a
      // missing one is found only once every entry has read.
      {R"({"authority_operation":"status","contract_version":"v","capability":"c","profile_id":"p"})",
       "json_unknown_key"},
      {R"({"authority_operation":"status","contract_version":"v","capability":"c"})", "json_missing_key"},
      // Strings.
      {with("cancel_run", {{"run_id", "null"}}), "json_type_invalid"},
      {with("cancel_run", {{"run_id", "7"}}), "json_type_invalid"},
      {with("cancel_run", {{"run_id", R"(["r"])"}}), "json_type_invalid"},
      {with("history_delete_chat", {{"workspace_id", "null"}}), "json_type_invalid"},
      {with("status", {{"capability", "null"}}), "json_type_invalid"},
      // Booleans.
      {with("set_enabled", {{"enabled", R"("true")"}}), "json_type_invalid"},
      {with("set_enabled", {{"enabled", "1"}}), "json_type_invalid"},
      {with("set_enabled", {{"enabled", "null"}}), "json_type_invalid"},
      {with("recording_start", {{"video_enabled", "null"}}), "json_type_invalid"},
      // Integers: exact width, no fraction or exponent, no null where required.
      {with("history_query", {{"limit", "70000"}}), "json_number_out_of_range"},
      {with("history_query", {{"limit", "65536"}}), "json_number_out_of_range"},
      {with("history_query", {{"limit", "-1"}}), "json_number_out_of_range"},
      {with("history_query", {{"limit", "50.5"}}), "json_number_out_of_range"},
      {with("history_query", {{"limit", "5.0"}}), "json_number_out_of_range"},
      {with("history_query", {{"limit", "5e1"}}), "json_number_out_of_range"},
      {with("history_query", {{"limit", R"("50")"}}), "json_type_invalid"},
      {with("history_query", {{"limit", "null"}}), "json_type_invalid"},
      {with("history_query", {{"before_sequence", "-1"}}), "json_number_out_of_range"},
      {with("history_query", {{"before_sequence", "18446744073709551616"}}), "json_number_out_of_range"},
      {with("history_query", {{"search", "7"}}), "json_type_invalid"},
      {with("recording_status", {{"after_turn", "4294967296"}}), "json_number_out_of_range"},
      {with("recording_stop", {{"limit", "true"}}), "json_type_invalid"},
      // A repeated optional key is refused even when its first value was null.
      {with("history_query", {{"search", "null"}}).insert(1, R"("search":"x",)"), "json_duplicate_key"},
      // Closed sets: a name, or a one-entry object naming it; never a number.
      {with("request_os_access", {{"permission", R"("camera")"}}), "json_unknown_variant"},
      {with("request_os_access", {{"permission", R"("Screen_recording")"}}), "json_unknown_variant"},
      {with("request_os_access", {{"permission", "1"}}), "json_type_invalid"},
      {with("request_os_access", {{"permission", "null"}}), "json_type_invalid"},
      {with("request_os_access", {{"permission", "{}"}}), "json_type_invalid"},
      {with("request_os_access", {{"permission", R"({"screen_recording":null,"accessibility":null})"}}),
       "json_type_invalid"},
      {with("request_os_access", {{"permission", R"({"accessibility":true})"}}), "json_type_invalid"},
      {with("request_os_access", {{"permission", R"({"accessibility":{"x":1}})"}}), "json_type_invalid"},
      {with("request_os_access", {{"permission", R"({"accessibility":[]})"}}), "json_type_invalid"},
      {with("request_os_access", {{"permission", R"({"camera":{}})"}}), "json_unknown_variant"},
      {with("recording_start", {{"target_scope", R"("Primary_desktop")"}}), "json_unknown_variant"},
      {with("recording_start", {{"target_scope", "0"}}), "json_type_invalid"},
      {with("recording_start", {{"target_scope", R"(["primary_desktop"])"}}), "json_type_invalid"},
      // Nesting beyond 127 levels is refused before any record rule.
      {with("history_query", {{"search", std::string(126, '[') + std::string(126, ']')}}), "json_type_invalid"},
      {with("history_query", {{"search", std::string(127, '[') + std::string(127, ']')}}), "json_depth_exceeded"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(code_of(ComputerAuthorityEnvelope::deserialize(c.text)), c.code) << c.text;
  }
}

TEST(AuthorityEnvelopeRead, ValuesAsRead) {
  using Envelope = ComputerAuthorityEnvelope;
  // history_query's optional keys: absent and null are both none.
  for (const auto& text :
       {without("history_query", "before_sequence"), with("history_query", {{"before_sequence", "null"}})}) {
    auto read = Envelope::deserialize(text);
    ASSERT_TRUE(read);
    EXPECT_FALSE(std::get<Envelope::HistoryQuery>(read->record()).before_sequence);
  }
  auto none = members(row("history_query"));
  std::erase_if(none, [](const json::Member& m) {
    return m.key == "before_sequence" || m.key == "search" || m.key == "result_filter";
  });
  auto bare = Envelope::deserialize(object_text("history_query", none));
  ASSERT_TRUE(bare);
  const auto& query = std::get<Envelope::HistoryQuery>(bare->record());
  EXPECT_EQ(query.limit, 50);
  EXPECT_FALSE(query.before_sequence || query.search || query.result_filter);
  auto nulls = Envelope::deserialize(
      with("history_query", {{"before_sequence", "null"}, {"search", "null"}, {"result_filter", "null"}}));
  ASSERT_TRUE(nulls);
  EXPECT_EQ(dump(*nulls), dump(*bare));

  auto widest = Envelope::deserialize(with("history_query", {{"limit", "65535"}, {"before_sequence", "18446744073709551615"}}));
  ASSERT_TRUE(widest);
  EXPECT_EQ(std::get<Envelope::HistoryQuery>(widest->record()).limit, 65535);
  EXPECT_EQ(*std::get<Envelope::HistoryQuery>(widest->record()).before_sequence, 18446744073709551615ULL);

  // A closed-set value as its name or as a one-entry object naming it.
  for (std::string_view raw : {R"("screen_recording")", R"({"screen_recording":null})", R"({"screen_recording":{}})"}) {
    auto read = Envelope::deserialize(with("request_os_access", {{"permission", std::string(raw)}}));
    ASSERT_TRUE(read) << raw;
    EXPECT_EQ(std::get<Envelope::RequestOsAccess>(read->record()).permission, ComputerOsPermission::screen_recording);
  }
  for (std::string_view raw : {R"({"selected_window":null})", R"({"selected_window":{}})"}) {
    auto scope = Envelope::deserialize(with("recording_start", {{"target_scope", std::string(raw)}}));
    ASSERT_TRUE(scope) << raw;
    EXPECT_EQ(std::get<Envelope::RecordingStart>(scope->record()).target_scope,
              ComputerRecordingTargetScope::selected_window);
  }

  // Nothing is trimmed or folded while reading.
  auto raw = Envelope::deserialize(with("set_enabled", {{"profile_id", R"(" P\t")"}, {"request_id", R"("")"}}));
  ASSERT_TRUE(raw);
  EXPECT_EQ(std::get<Envelope::SetEnabled>(raw->record()).profile_id, " P\t");
  EXPECT_EQ(raw->request_id(), "");
}

TEST(AuthorityEnvelopeRead, ARefusalLeavesNoSecretInTheCallersTree) {
  // Refused at its first entry, before the reader reaches the capability.
  auto value = json::parse(R"({"authority_operation":"status","stray":1,"contract_version":"v","request_id":"r",)"
                           R"("session_id":"s","capability":"cap-secret-9"})");
  ASSERT_TRUE(value);
  ASSERT_FALSE(ComputerAuthorityEnvelope::read(*value));
  EXPECT_EQ(json::write(*value).find("cap-secret-9"), std::string::npos);
}

// ------------------------------------------------------------ validation

TEST(AuthorityEnvelopeValidate, FirstFailureByKindAndOrder) {
  using Changes = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string_view operation;
    Changes changes;
    std::string_view code;  // "" passes
  };
  const std::string ok = "";
  const auto text = [](std::size_t bytes, char c = 'a') { return "\"" + std::string(bytes, c) + "\""; };
  const std::string e_acute_80 = [] {
    std::string s = "\"";
    for (int i = 0; i < 80; ++i) s += "\xC3\xA9";
    return s + "\"";
  }();
  const std::string e_acute_81 = e_acute_80.substr(0, e_acute_80.size() - 1) + "\xC3\xA9\"";
  const std::vector<Case> cases = {
      {"status", {}, ""},
      // The contract version comes first, whatever else is wrong.
      {"status", {{"contract_version", R"("kelto_computer_use_v3")"}, {"request_id", R"("")"}},
       "computer_contract_version_mismatch"},
      {"status", {{"contract_version", R"("KELTO_COMPUTER_USE_V4")"}}, "computer_contract_version_mismatch"},
      {"status", {{"contract_version", R"("kelto_computer_use_v4 ")"}}, "computer_contract_version_mismatch"},
      // Request and session identifiers.
      {"status", {{"request_id", R"("")"}}, "computer_request_invalid"},
      {"status", {{"request_id", R"(" req")"}}, "computer_request_invalid"},
      {"status", {{"request_id", R"("req\u00a0")"}}, "computer_request_invalid"},
      {"status", {{"request_id", text(257)}}, "computer_request_invalid"},
      {"status", {{"request_id", text(256)}}, ""},
      {"status", {{"session_id", R"("se\tss")"}}, "computer_request_invalid"},
      // The capability has its own kind, after the identifiers.
      {"status", {{"capability", R"("ca\np")"}}, "computer_receipt_invalid"},
      {"status", {{"capability", R"("")"}}, "computer_receipt_invalid"},
      {"status", {{"capability", R"("ca\np")"}, {"request_id", R"("")"}}, "computer_request_invalid"},
      // Identity keys: each operation's own, in key order, before its bounds.
      {"set_enabled", {{"profile_id", R"("")"}}, "computer_scope_invalid"},
      {"set_enabled", {{"profile_id", R"("Zo\u00eb \u00c5ngstr\u00f6m")"}, {"enabled", "false"}}, ""},
      {"set_enabled", {{"profile_id", R"("")"}, {"capability", R"(" c")"}}, "computer_receipt_invalid"},
      {"revoke_authorization", {{"canonical_identity", R"("")"}}, "computer_scope_invalid"},
      {"open_handoff_app", {{"approval_request_id", text(257)}}, "computer_scope_invalid"},
      {"open_handoff_app", {{"approval_request_id", text(256)}}, ""},
      {"bind_run_identity", {{"tenant_id", R"("t ")"}}, "computer_scope_invalid"},
      {"history_status", {{"account_id", R"("")"}}, "computer_scope_invalid"},
      // history_delete serves the workspace, but all six keys are still checked.
      {"history_delete", {{"run_id", R"("")"}}, "computer_scope_invalid"},
      {"history_delete", {{"chat_id", R"("c\u0085")"}}, "computer_scope_invalid"},
      {"history_delete_chat", {{"chat_id", R"("")"}}, "computer_scope_invalid"},
      {"history_delete_chat_preflight", {{"account_id", R"("")"}}, "computer_scope_invalid"},
      {"history_delete_profile", {{"workspace_id", R"(" w")"}}, "computer_scope_invalid"},
      {"recording_start", {{"run_id", R"("")"}}, "computer_scope_invalid"},
      {"recording_handoff_ack", {{"profile_id", R"("")"}}, "computer_scope_invalid"},
      {"cancel_run", {{"run_id", R"(" r")"}}, "computer_scope_invalid"},
      {"session_state", {{"profile_id", text(257)}}, "computer_scope_invalid"},
      {"live_preview", {{"chat_id", R"("")"}}, "computer_scope_invalid"},
      {"history_query", {{"chat_id", R"("")"}, {"limit", "0"}}, "computer_scope_invalid"},
      // history_query bounds.
      {"history_query", {{"limit", "0"}}, "computer_request_invalid"},
      {"history_query", {{"limit", "1"}}, ""},
      {"history_query", {{"limit", "200"}}, ""},
      {"history_query", {{"limit", "201"}}, "computer_request_invalid"},
      {"history_query", {{"before_sequence", "0"}}, "computer_request_invalid"},
      {"history_query", {{"before_sequence", "1"}}, ""},
      {"history_query", {{"search", text(160)}}, ""},
      {"history_query", {{"search", text(161)}}, "computer_request_invalid"},
      {"history_query", {{"search", e_acute_80}}, ""},
      {"history_query", {{"search", e_acute_81}}, "computer_request_invalid"},
      {"history_query", {{"search", R"("")"}}, "computer_request_invalid"},
      {"history_query", {{"search", R"(" mail")"}}, "computer_request_invalid"},
      {"history_query", {{"search", R"("mail ")"}}, "computer_request_invalid"},
      {"history_query", {{"search", R"("mail\u00a0")"}}, "computer_request_invalid"},
      {"history_query", {{"search", R"("\u3000mail")"}}, "computer_request_invalid"},
      {"history_query", {{"search", R"("ma\til")"}}, "computer_request_invalid"},
      {"history_query", {{"search", R"("ma\u0085il")"}}, "computer_request_invalid"},
      {"history_query", {{"search", R"("ma\u009fil")"}}, "computer_request_invalid"},
      {"history_query", {{"result_filter", R"("confirmed")"}}, ""},
      {"history_query", {{"result_filter", R"("Confirmed")"}}, "computer_request_invalid"},
      {"history_query", {{"result_filter", R"("Attention")"}}, "computer_request_invalid"},
      {"history_query", {{"result_filter", R"("attention ")"}}, "computer_request_invalid"},
      {"history_query", {{"result_filter", R"("all")"}}, "computer_request_invalid"},
      // The qualification nonce: exactly 32 lower-case hexadecimal digits.
      {"history_qualification_saturate", {{"qualification_nonce", R"("0123456789ABCDEF0123456789abcdef")"}},
       "computer_request_invalid"},
      {"history_qualification_saturate", {{"qualification_nonce", text(31, 'f')}}, "computer_request_invalid"},
      {"history_qualification_saturate", {{"qualification_nonce", text(33, 'f')}}, "computer_request_invalid"},
      {"history_qualification_saturate", {{"qualification_nonce", text(64, 'f')}}, "computer_request_invalid"},
      {"history_qualification_saturate", {{"qualification_nonce", text(32, 'g')}}, "computer_request_invalid"},
      // Recording polls: limit 1 to 100, whatever after_turn is.
      {"recording_status", {{"limit", "101"}}, "computer_request_invalid"},
      {"recording_status", {{"limit", "0"}, {"after_turn", "0"}}, "computer_request_invalid"},
      {"recording_stop", {{"limit", "100"}, {"after_turn", "4294967295"}}, ""},
      {"recording_stop", {{"limit", "101"}}, "computer_request_invalid"},
      // Artifact identifiers.
      {"recording_handoff_ack", {{"recording_artifact_id", R"("computer_recording_")"}}, "computer_request_invalid"},
      {"recording_handoff_ack", {{"recording_artifact_id", "\"" + std::string(kArtifact) + "0\""}},
       "computer_request_invalid"},
      {"recording_handoff_ack",
       {{"recording_artifact_id", R"("computer_recording_0123456789ABCDEF0123456789abcdef")"}},
       "computer_request_invalid"},
      {"recording_handoff_ack",
       {{"recording_artifact_id", R"("Computer_recording_0123456789abcdef0123456789abcdef")"}},
       "computer_request_invalid"},
      // Closed sets and booleans were settled by reading: no further check.
      {"request_os_access", {{"permission", R"("linux_activity_sensor")"}}, ""},
      {"recording_start", {{"video_enabled", "true"}, {"target_scope", R"("selected_window")"}}, ""},
  };
  for (const auto& c : cases) {
    auto text = with(c.operation, c.changes);
    auto read = ComputerAuthorityEnvelope::deserialize(text);
    ASSERT_TRUE(read) << text;
    auto verdict = read->validate();
    EXPECT_EQ(verdict ? std::string() : verdict.error().code(), c.code) << text;
  }
}

TEST(AuthorityEnvelopeValidate, ArtifactIdentifierForm) {
  EXPECT_TRUE(is_recording_artifact_id(kArtifact));
  EXPECT_FALSE(is_recording_artifact_id(kArtifact.substr(0, kArtifact.size() - 1)));
  EXPECT_FALSE(is_recording_artifact_id(kNonce));
  EXPECT_FALSE(is_recording_artifact_id(""));
}

}  // namespace
}  // namespace kelto::computer_use
