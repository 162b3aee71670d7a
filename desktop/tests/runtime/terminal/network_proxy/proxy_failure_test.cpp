#include "runtime/terminal/network_proxy/proxy_failure.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace kelto::network_proxy {
namespace {

TEST(ProxyFailure, EveryFailureHasItsOwnCodeAndSentence) {
  std::set<std::string> codes;
  std::set<std::string> sentences;
  for (int value = 0; value <= 14; ++value) {
    const auto failure = static_cast<ProxyFailure>(value);
    const std::string code(failure_code(failure));
    EXPECT_TRUE(code.starts_with("command_network_") || code.starts_with("shared_destination_")) << value;
    EXPECT_FALSE(failure_sentence(failure).empty()) << value;
    codes.insert(code);
    sentences.emplace(failure_sentence(failure));
  }
  EXPECT_EQ(codes.size(), 15u);
  EXPECT_EQ(sentences.size(), 15u);
  // The values are fixed on the wire of the lease questions; spot-check both
  // ends and one sentence that a command's result shows word for word.
  EXPECT_EQ(failure_code(ProxyFailure::request_invalid), "command_network_request_invalid");
  EXPECT_EQ(failure_code(ProxyFailure::shared_protocol_unconfirmed), "shared_destination_protocol_unconfirmed");
  EXPECT_EQ(failure_code(ProxyFailure::source_unavailable), "command_network_source_unavailable");
  EXPECT_EQ(failure_sentence(ProxyFailure::destination_ask),
            "The command's original connection requires a person to decide.");
}

TEST(ProxyFailure, NoFailureAndUnknownBytesHaveNoText) {
  for (int value : {15, 16, 255}) {
    EXPECT_TRUE(failure_code(static_cast<ProxyFailure>(value)).empty()) << value;
    EXPECT_TRUE(failure_sentence(static_cast<ProxyFailure>(value)).empty()) << value;
  }
}

TEST(CommandFindings, EachCodeOnceInOrderOfFirstSightAndNeverNone) {
  CommandFindings findings;
  findings.add({ProxyFailure::destination_denied, ProxyFailure::none, ProxyFailure::request_invalid});
  findings.add({ProxyFailure::destination_denied, static_cast<ProxyFailure>(200), ProxyFailure::cancelled,
                ProxyFailure::request_invalid});
  const auto out = findings.findings();
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].code, "command_network_destination_denied");
  EXPECT_EQ(out[1].code, "command_network_request_invalid");
  EXPECT_EQ(out[2].code, "command_network_cancelled");
  EXPECT_EQ(out[2].sentence, failure_sentence(ProxyFailure::cancelled));
  EXPECT_TRUE(CommandFindings{}.findings().empty());
}

}  // namespace
}  // namespace kelto::network_proxy
