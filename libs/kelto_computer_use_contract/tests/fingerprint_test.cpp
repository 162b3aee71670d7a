#include "kelto_computer_use_contract/fingerprint.hpp"

#include <gtest/gtest.h>

#include <string>

#include "kelto_core/sha256.hpp"
#include "validation_fixture.hpp"

namespace kelto::computer_use {
namespace {

using testing::cu::request_from;

ComputerRequest request(const std::string& text) {
  auto read = request_from(text);
  EXPECT_TRUE(read) << text << ": " << (read ? "" : read.error().code());
  return read ? std::move(*read) : ComputerRequest{};
}

// The canonical texts are written out by hand from the contract's rules
// (sorted keys, omissions, escapes); the digests beside them were computed
// with another SHA-256 implementation. The first assertion of each case
// checks the pair, so a wrong hand-written text cannot pass unnoticed.
TEST(Fingerprints, GoldenValues) {
  struct Golden {
    const char* name;
    std::string request;
    std::string canonical;  // the bytes hashed
    std::string digest;
    enum { expected_id, replay, action } kind;
  };
  const std::string click =
      R"({"operation":"click",$B,"target":{"x":10,"y":20},"modifiers":["command","shift"],)"
      R"("confirmation_receipt":$CR})";
  const Golden cases[] = {
      {"click backend id", click,
       R"({"arguments":{"app":"com.example.editor","button":"left","modifiers":["command","shift"],"operation":"click",)"
       R"("safety_intent":{"purpose":"look","risk_category":"routine"},"state_generation":7,"target":{"x":10,"y":20}},)"
       R"("chat_id":"c","profile_id":"p","run_id":"r","tool_call_id":"t"})",
       "a0c6134c97834698f8a2a71be6293220906f1827b0816e29cb07bf8880349079", Golden::expected_id},
      {"click replay", click,
       R"({"app":"com.example.editor","button":"left","modifiers":["shift","command"],"operation":"click",)"
       R"("safety_intent":{"purpose":"look","risk_category":"routine"},)"
       R"("scope":{"action_id":"a","chat_id":"c","profile_id":"p","run_id":"r","tool_call_id":"t"},)"
       R"("state_generation":7,"target":{"x":10,"y":20}})",
       "6c606138564f4a4fcc82c6803fd40ed17bcd4fb827608a02582d1c4a8931b222", Golden::replay},
      {"click action", click,
       R"({"app":"com.example.editor","button":"left","canonical_app_identity":"com.example.editor",)"
       R"("modifiers":["shift","command"],"operation":"click",)"
       R"("safety_intent":{"purpose":"look","risk_category":"routine"},)"
       R"("scope":{"action_id":"a","chat_id":"c","profile_id":"p","run_id":"r","tool_call_id":"t"},)"
       R"("state_generation":7,"target":{"x":10,"y":20}})",
       "f7dd4d0b4fd49ec418659376dd1029a571c64c21318a9953e99e4a67115b4a88", Golden::action},
      {"type_text escapes", R"({"operation":"type_text",$B,"text":"caf\u00e9\n\u0001\"\\"})",
       R"({"arguments":{"app":"com.example.editor","operation":"type_text",)"
       R"("safety_intent":{"purpose":"look","risk_category":"routine"},"state_generation":7,)"
       "\"text\":\"caf\xC3\xA9\\n\\u0001\\\"\\\\\"},"
       R"("chat_id":"c","profile_id":"p","run_id":"r","tool_call_id":"t"})",
       "3566b2372f93e1f596c8e5b326759f15f92541df4b71bbb3db5acf789e75f7a0", Golden::expected_id},
      {"open_app with URLs",
       R"({"operation":"open_app","scope":$A,"app":"com.example.browser",)"
       R"("urls":["https://example.com/a","https://example.org/b?q=1"],)"
       R"("safety_intent":{"risk_category":"routine","purpose":"read"},"additional_instance":false,)"
       R"("app_authorization_receipt":{"approval_request_id":"q","expires_at_unix_ms":5,"response":{"computer_app_access":"once"}}})",
       R"({"arguments":{"app":"com.example.browser","operation":"open_app",)"
       R"("safety_intent":{"purpose":"read","risk_category":"routine"},)"
       R"("urls":["https://example.com/a","https://example.org/b?q=1"]},)"
       R"("chat_id":"c","profile_id":"p","run_id":"r","tool_call_id":"t"})",
       "b087a3a88d30d25c31f7e3fd11ff882074baddaf21022ca43e5a08b44a153140", Golden::expected_id},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(sha256_hex(c.canonical).value_or(""), c.digest) << c.name;
    auto r = request(c.request);
    switch (c.kind) {
      case Golden::expected_id:
        EXPECT_EQ(expected_backend_action_id(r).value_or(""), "computer_action_" + c.digest) << c.name;
        break;
      case Golden::replay: EXPECT_EQ(replay_fingerprint(r).value_or(""), c.digest) << c.name; break;
      case Golden::action:
        EXPECT_EQ(action_fingerprint(r, "com.example.editor").value_or(""), c.digest) << c.name;
        break;
    }
  }
}

TEST(Fingerprints, ObservationsAreNeverFingerprinted) {
  const char* observations[] = {
      R"({"operation":"list_apps","scope":$S})",
      R"({"operation":"find_apps","scope":$S,"query":"q"})",
      R"({"operation":"get_app_state","scope":$S,"app":"x"})",
      R"({"operation":"list_app_windows","scope":$S,"app":"x"})",
      R"({"operation":"get_desktop_state","scope":$S,"desktop_scope":"primary"})",
      R"({"operation":"zoom","scope":$S,"app":"x","window_selection":$W,"region":[0,0,1,1]})",
      R"({"operation":"verify_state","scope":$S,"app":"x","window_selection":$W,"predicates":[]})",
      // Even a faulty one: the observation check comes before any other.
      R"({"operation":"wait","scope":$A,"app":"","duration_ms":0})",
  };
  for (const char* text : observations) {
    auto r = request(text);
    EXPECT_EQ(replay_fingerprint(r).error(), "computer_action_required") << text;
    EXPECT_EQ(action_fingerprint(r, "").error(), "computer_action_required") << text;
    EXPECT_EQ(expected_backend_action_id(r).error(), "computer_action_required") << text;
  }
}

// What each digest sees and what it ignores, by pairs of requests.
TEST(Fingerprints, WhatChangesWhichDigest) {
  struct Pair {
    const char* name;
    std::string a, b;
    bool same_replay, same_action, same_expected;
  };
  const auto with_action = [](const char* id) {
    return std::string(R"({"operation":"click","scope":{"profile_id":"p","chat_id":"c","run_id":"r","tool_call_id":"t","action_id":")") +
           id + R"("},"app":"x","state_generation":7,"safety_intent":$I,"target":[1,1]})";
  };
  const Pair cases[] = {
      {"key spellings", R"({"operation":"press_key",$B,"keys":["cmd","shift","t"]})",
       R"({"operation":"press_key",$B,"keys":["Shift","Command","T"]})", true, true, false},
      {"modifier order", R"({"operation":"click",$B,"target":[1,1],"modifiers":["command","shift"]})",
       R"({"operation":"click",$B,"target":[1,1],"modifiers":["shift","command"]})", true, true, false},
      {"receipts", R"({"operation":"click",$B,"target":[1,1]})",
       R"({"operation":"click",$B,"target":[1,1],"confirmation_receipt":$CR,)"
       R"("app_authorization_receipt":{"approval_request_id":"q","expires_at_unix_ms":5,"response":{"computer_app_access":"always"}}})",
       true, true, true},
      {"action identifier", with_action("a1"), with_action("a2"), false, false, true},
      {"target", R"({"operation":"click",$B,"target":[1,1]})", R"({"operation":"click",$B,"target":[1,2]})", false,
       false, false},
      {"array form of the target", R"({"operation":"click",$B,"target":[1,1]})",
       R"({"operation":"click",$B,"target":{"y":1,"x":1}})", true, true, true},
      {"default written or not", R"({"operation":"click",$B,"target":[1,1]})",
       R"({"operation":"click",$B,"target":[1,1],"click_count":1,"button":"left","modifiers":[]})", true, true, true},
  };
  for (const auto& c : cases) {
    auto a = request(c.a);
    auto b = request(c.b);
    EXPECT_EQ(replay_fingerprint(a).value() == replay_fingerprint(b).value(), c.same_replay) << c.name;
    EXPECT_EQ(action_fingerprint(a, "com.x").value() == action_fingerprint(b, "com.x").value(), c.same_action)
        << c.name;
    EXPECT_EQ(expected_backend_action_id(a).value() == expected_backend_action_id(b).value(), c.same_expected)
        << c.name;
  }
}

TEST(Fingerprints, IdentityAndChordFailures) {
  auto click = request(R"({"operation":"click",$B,"target":[1,1]})");
  EXPECT_EQ(action_fingerprint(click, "").error(), "computer_request_invalid");
  EXPECT_EQ(action_fingerprint(click, std::string(257, 'a')).error(), "computer_request_invalid");
  EXPECT_TRUE(action_fingerprint(click, std::string(256, 'a')));
  EXPECT_NE(action_fingerprint(click, "com.a").value(), action_fingerprint(click, "com.b").value());

  // A blocked chord cannot be fingerprinted, but the backend still named it.
  auto blocked = request(R"({"operation":"press_key",$B,"keys":["cmd","shift","3"]})");
  EXPECT_EQ(replay_fingerprint(blocked).error(), "computer_key_chord_blocked");
  EXPECT_EQ(action_fingerprint(blocked, "com.x").error(), "computer_key_chord_blocked");
  auto id = expected_backend_action_id(blocked);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->size(), 80u);
}

TEST(Fingerprints, FallbackAuthorityAndFileSourceStayInTheCanonicalValue) {
  auto press = request(
      R"({"operation":"kelto_fallback_press","scope":$A,"source_generation":9,"target_id":"kelto.safe.press.open-chats",)"
      R"("target_label":"Chats","safety_intent":$I,"kelto_fallback_authority":$AUTH,"confirmation_receipt":$CR})");
  auto value = canonical_action_value(press);
  ASSERT_TRUE(value);
  EXPECT_NE(value->find("kelto_fallback_authority"), nullptr);
  EXPECT_NE(value->find("scope"), nullptr);
  EXPECT_EQ(value->find("confirmation_receipt"), nullptr);
}

}  // namespace
}  // namespace kelto::computer_use
