// The broker's work on each computer-use request before it acts: read the
// envelope, validate it, derive the expected backend action identifier.
// The floor is the JSON parse alone of the same bytes, measured in the same
// run and interleaved with it, since no reading of the request can do less.
//
//   kelto-computer-use-bench [rounds]
//
// Exit status 1 when a request does not read, validate or get its
// identifier.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "kelto_bench/table.hpp"
#include "kelto_computer_use_contract/fingerprint.hpp"
#include "kelto_computer_use_contract/request.hpp"
#include "kelto_computer_use_contract/validation.hpp"
#include "kelto_core/json.hpp"

namespace {

namespace cu = kelto::computer_use;
using Clock = std::chrono::steady_clock;

// A typical click: a point, two modifiers and a confirmation receipt.
const std::string kClick =
    R"({"contract_version":"kelto_computer_use_v4","request_id":"req-2f9c1a7e","session_id":"sess-0b51d2",)"
    R"("capability":"cap-6f1e0c9d4a3b2817","request":{"operation":"click","scope":{"profile_id":"profile-1",)"
    R"("chat_id":"chat-8842","run_id":"run-51","tool_call_id":"call_93kd02","action_id":"act-77"},)"
    R"("app":"com.example.editor","state_generation":412,"safety_intent":{"risk_category":"routine",)"
    R"("purpose":"Press the Save button"},"target":{"x":812,"y":455},"button":"left",)"
    R"("modifiers":["command","shift"],"confirmation_receipt":{"approval_request_id":"appr-19",)"
    R"("expires_at_unix_ms":1767225600000,"response":{}}}})";

// An open of a browser with four URLs.
const std::string kOpenApp =
    R"({"contract_version":"kelto_computer_use_v4","request_id":"req-71b0e3","session_id":"sess-0b51d2",)"
    R"("capability":"cap-6f1e0c9d4a3b2817","request":{"operation":"open_app","scope":{"profile_id":"profile-1",)"
    R"("chat_id":"chat-8842","run_id":"run-51","tool_call_id":"call_a81c","action_id":"act-78"},)"
    R"("app":"com.example.browser","urls":["https://example.com/docs/getting-started?lang=en",)"
    R"("https://www.example.org/news/2026/12/17/story.html","https://b\u00fccher.example/katalog/",)"
    R"("http://203.0.113.7:8080/status"],"safety_intent":{"risk_category":"routine",)"
    R"("purpose":"Open the pages the person asked for"},"app_authorization_receipt":{"approval_request_id":"appr-20",)"
    R"("expires_at_unix_ms":1767225600000,"response":{"computer_app_access":"once"}}}})";

bool full(const std::string& text) {
  auto envelope = cu::read_envelope(text);
  if (!envelope || !cu::validate(*envelope)) return false;
  auto id = cu::expected_backend_action_id(envelope->request);
  return id.has_value() && id->size() == 80;
}

bool parse_only(const std::string& text) { return kelto::json::parse(text).has_value(); }

// Nanoseconds per call over a batch.
template <class F>
double batch_ns(F&& f, const std::string& text, int count, bool& failed) {
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) failed |= !f(text);
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / count;
}

bool measure(const char* figure, const std::string& text, int rounds) {
  bool failed = !full(text) || !parse_only(text);
  if (failed) {
    std::fprintf(stderr, "%s: the request does not read, validate or get its identifier\n", figure);
    return false;
  }
  constexpr int kBatch = 2000;
  std::vector<double> measured;
  std::vector<double> floor;
  for (int r = 0; r < rounds; ++r) {
    // Alternating batches, so drift of the machine falls on both alike.
    floor.push_back(batch_ns(parse_only, text, kBatch, failed));
    measured.push_back(batch_ns(full, text, kBatch, failed));
  }
  if (failed) return false;
  const double m = kelto::bench::spread(measured).median;
  const double f = kelto::bench::spread(floor).median;
  const double ratio = m / f;
  std::printf("%-42s %8.0f ns   json::parse alone %8.0f ns   %.2fx   (%zu bytes)\n", figure, m, f, ratio,
              text.size());
  kelto::bench::row(figure, kelto::bench::nanoseconds(m), kelto::bench::nanoseconds(f), ratio,
                    kelto::bench::at_most(ratio, 4.0));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 31;
  bool ok = measure("click: read + validate + expected id", kClick, rounds);
  ok = measure("open_app, 4 URLs: read + validate + expected id", kOpenApp, rounds) && ok;
  return ok ? 0 : 1;
}
