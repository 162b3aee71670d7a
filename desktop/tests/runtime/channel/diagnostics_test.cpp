#include "runtime/channel/protocol/diagnostics.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace kelto::runtime_control::diagnostics {
namespace {

TEST(DiagnosisFor, ExactRowsFamiliesAndFallback) {
  struct Case {
    std::string code;
    std::string sentence;
  } cases[] = {
      {"runtime_control_backpressure",
       "Managed runtime control is busy; retry after the current request finishes."},
      {"runtime_control_entropy_unavailable", "The local runtime control request was rejected."},
      {"runtime_control_", "The local runtime control request was rejected."},
      {"browser_", "The in-app browser request was rejected."},
      {"browser", "The request was rejected."},
      {"managed_stt_status_unavailable", "Managed speech control request was rejected."},
      {"gateway_replay_scopes_exhausted",
       "The gateway cursor must be published to one or two gateway sessions."},
      {"managed_tts_stop_failed", "Managed TTS could not be stopped cleanly."},
      {"managed_gateway_edge_stop_failedx", "Gateway edge control request was rejected."},
      {"RUNTIME_CONTROL_UNAVAILABLE", "The request was rejected."},
      {"runtime_control_unavailable ", "The local runtime control request was rejected."},
      {"", "The request was rejected."},
      {"native_notification_runtime_unavailable", "The request was rejected."},
      {"vault_bootstrap_access_denied",
       "KELTO was not allowed to access its local secure-storage bootstrap value."},
      {"managed_vault_endpoint_occupied", "Local secure storage is already in use by another process."},
      {"managed_llama_log_unavailable", "Local model diagnostics could not be opened."},
      {"managed_gateway_listener_launch_failed",
       "The source Gateway listener is unavailable. Restart KELTO Desktop."},
  };
  for (const auto& c : cases) EXPECT_EQ(diagnosis_for(c.code), c.sentence) << c.code;
}

TEST(DiagnosisFor, EveryExactCodeHasItsOwnBoundedSentence) {
  ASSERT_EQ(exact_code_count(), 265u);
  std::set<std::string> sentences;
  for (std::size_t i = 0; i < exact_code_count(); ++i) {
    auto code = exact_code_at(i);
    auto sentence = diagnosis_for(code);
    EXPECT_NE(sentence, "The request was rejected.") << code;
    EXPECT_LE(sentence.size(), 235u) << code;
    EXPECT_EQ(sentence.find(code), std::string_view::npos) << code;
    sentences.insert(std::string(sentence));
  }
  // A few codes share a sentence; nearly all have their own.
  EXPECT_GE(sentences.size(), 250u);
}

}  // namespace
}  // namespace kelto::runtime_control::diagnostics
