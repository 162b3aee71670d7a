// Valid envelopes, mutated byte by byte and token by token with a fixed seed:
// reading never crashes, a refusal is a bare reason code, and whatever reads
// validates, fingerprints and writes back to the same request.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "kelto_computer_use_contract/fingerprint.hpp"
#include "kelto_computer_use_contract/validation.hpp"
#include "validation_fixture.hpp"

namespace kelto::computer_use {
namespace {

using testing::cu::expand;

constexpr std::uint64_t kSeed = 0x6b656c746f;  // fixed: failures reproduce
constexpr int kMutationsPerEnvelope = 1500;

std::string envelope(const std::string& request) {
  return expand(R"({"contract_version":"kelto_computer_use_v4","request_id":"q","session_id":"s",)"
                R"("capability":"cap","request":)" + request + "}");
}

std::vector<std::string> valid_envelopes() {
  const char* requests[] = {
      R"({"operation":"click",$B,"target":[10,20],"modifiers":["command","shift"],"confirmation_receipt":$CR})",
      R"({"operation":"open_app","scope":$A,"app":"x","urls":["https://example.com/a"],"safety_intent":$I})",
      R"({"operation":"press_key",$B,"keys":["cmd","shift","t"]})",
      R"({"operation":"get_app_state","scope":$S,"app":"x","window_selection":{"state_generation":7,"window_index":0,"semantic_scope":{"roles":["button"],"screenshot_region":[0,0,5,5]}}})",
      R"({"operation":"zoom","scope":$S,"app":"x","window_selection":$W,"region":[0,0,1,1]})",
      R"({"operation":"verify_state","scope":$S,"app":"x","window_selection":$W,"predicates":[{"element":{"selector":["button","OK"],"value":"x"}}]})",
      R"({"operation":"clipboard_write","scope":$A,"content_type":"file_link","safety_intent":$I,"source_ref":"s","checked_file_source":$F})",
      R"({"operation":"kelto_fallback_press","scope":$A,"source_generation":9,"target_id":"kelto.safe.press.open-chats","target_label":"Chats","safety_intent":$I,"kelto_fallback_authority":$AUTH})",
      R"({"operation":"desktop_drag",$DB,"desktop_scope":{"primary":{}},"target":[[0,0],[5,5]]})",
  };
  std::vector<std::string> out;
  for (const char* r : requests) out.push_back(envelope(r));
  // The array form of the envelope too.
  out.push_back(expand(R"(["kelto_computer_use_v4","q","s","cap",null,{"operation":"type_text",$B,"text":"hi"}])"));
  return out;
}

// Pieces that mean something to the reader, spliced in anywhere.
const char* const kTokens[] = {
    "{", "}", "[", "]", ",", ":", "\"", "null", "true", "0", "-1", "1.0", "1e3", "18446744073709551616",
    "\"operation\":\"click\"", "\"scope\":", "\"app\":\"\"", "\\u0000", "\\ud800", "{\"primary\":null}", "\xC3",
    "\"modifiers\":[\"Cmd\"]", "\"x\":4294967296", "\"state_generation\":0", "\"keys\":[]",
};

std::string mutate(std::string text, std::mt19937_64& random) {
  const int steps = 1 + static_cast<int>(random() % 3);
  for (int s = 0; s < steps && !text.empty(); ++s) {
    const std::size_t at = random() % text.size();
    switch (random() % 6) {
      case 0: text[at] = static_cast<char>(random()); break;
      case 1: text.erase(at, 1 + random() % 8); break;
      case 2: text.insert(at, kTokens[random() % std::size(kTokens)]); break;
      case 3: {  // a stretch of the text repeated elsewhere (repeated keys, nested copies)
        const std::size_t from = random() % text.size();
        const std::string piece = text.substr(from, 1 + random() % 40);
        text.insert(at, piece);
        break;
      }
      case 4: text.resize(at); break;
      default: text[at] = static_cast<char>(text[at] ^ (1u << (random() % 8))); break;
    }
  }
  return text;
}

bool bare_code(const std::string& code) {
  if (code.empty() || code.size() > 64) return false;
  for (char c : code) {
    if (!((c >= 'a' && c <= 'z') || c == '_' || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

TEST(EnvelopeMutations, ReadingNeverCrashesAndRefusalsCarryNothing) {
  std::mt19937_64 random(kSeed);
  std::set<std::string> reading_codes;
  int read_count = 0;
  int valid_count = 0;
  for (const auto& original : valid_envelopes()) {
    auto base = read_envelope(original);
    ASSERT_TRUE(base) << original << ": " << base.error();
    ASSERT_TRUE(validate(*base)) << original << ": " << validate(*base).error();
    for (int i = 0; i < kMutationsPerEnvelope; ++i) {
      const std::string text = mutate(original, random);
      auto read = read_envelope(text);
      if (!read) {
        ASSERT_TRUE(bare_code(read.error().code())) << read.error().code();
        reading_codes.insert(read.error().code());
        continue;
      }
      ++read_count;
      auto status = validate(*read);
      if (status) {
        ++valid_count;
      } else {
        ASSERT_TRUE(bare_code(status.error().code()));
      }
      // Whatever reads also writes, and the written form reads back as the
      // same request.
      auto written = write_request(read->request);
      ASSERT_TRUE(written) << text;
      auto again = read_request(*written);
      ASSERT_TRUE(again) << text << ": " << again.error();
      EXPECT_EQ(*again, read->request) << text;
      // The digests decide without crashing, and only actions get one.
      auto id = expected_backend_action_id(read->request);
      EXPECT_EQ(id.has_value(), !is_observation(read->request.tag())) << text;
      (void)replay_fingerprint(read->request);
      (void)action_fingerprint(read->request, "com.example.x");
      (void)canonicalized(read->request);
    }
  }
  // The driver reaches both sides: mutations that still read, and refusals
  // of several kinds.
  EXPECT_GT(read_count, 100);
  EXPECT_GT(valid_count, 10);
  EXPECT_GE(reading_codes.size(), 4u);
}

}  // namespace
}  // namespace kelto::computer_use
