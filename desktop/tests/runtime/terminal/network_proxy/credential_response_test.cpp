#include "runtime/terminal/network_proxy/credential_response.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelto::network_proxy {
namespace {

constexpr std::string_view kToken = "tok>?~live/+=";

std::vector<SecretString> secrets(std::initializer_list<std::string_view> values) {
  std::vector<SecretString> out;
  for (std::string_view value : values) out.emplace_back(value);
  return out;
}

CredentialResponse watch(std::string_view method = "GET", std::string_view token = kToken) {
  auto made = CredentialResponse::make(secrets({token}), method);
  EXPECT_TRUE(made.has_value());
  return std::move(*made);
}

// Feeds the response in pieces of `step` bytes and then finishes; the
// delivered bytes, or nothing when some call failed.
std::optional<std::string> run(CredentialResponse& response, std::string_view bytes, std::size_t step) {
  std::string out;
  for (std::size_t at = 0; at < bytes.size(); at += step) {
    auto released = response.feed(bytes.substr(at, step));
    if (!released) return std::nullopt;
    out.append(released->view());
  }
  auto tail = response.finish();
  if (!tail) return std::nullopt;
  out.append(tail->view());
  return out;
}

std::string stars(std::size_t n) { return std::string(n, '*'); }

TEST(CredentialResponseForms, EncodedFormsOfAValue) {
  const auto forms = credential_response::encoded_forms("a/b c\"");
  std::vector<std::string> texts;
  for (const WipedText& form : forms) texts.emplace_back(form.view());
  const std::vector<std::string> expected = {
      "a/b c\"",         // itself
      "YS9iIGMi",        // Base64 (no padding needed: 6 bytes)
      "a%2Fb%20c%22",    // unreserved kept, upper case
      "%61%2F%62%20%63%22",
      "a%2fb%20c%22",
      "%61%2f%62%20%63%22",
      "a/b c\\\"",       // JSON body
      "a\\/b c\\\"",     // JSON body with "\/"
  };
  EXPECT_EQ(texts, expected);
  // Padding and the URL-safe alphabet give forms of their own.
  const auto padded = credential_response::encoded_forms("\xfb\xff");
  std::vector<std::string> padded_texts;
  for (const WipedText& form : padded) padded_texts.emplace_back(form.view());
  EXPECT_EQ(padded_texts[1], "+/8=");
  EXPECT_EQ(padded_texts[2], "+/8");
  EXPECT_EQ(padded_texts[3], "-_8=");
  EXPECT_EQ(padded_texts[4], "-_8");
  // No unreserved byte, so both percent forms coincide; not UTF-8, so no
  // JSON forms.
  EXPECT_EQ(padded_texts.size(), 7U);
}

TEST(CredentialResponseRedaction, ReflectionsInBodyAndHeadAreOverwritten) {
  struct Case {
    std::string name;
    std::string reflected;  // how the destination echoes the token
  };
  const std::string token(kToken);
  const Case cases[] = {
      {"plain", token},
      {"base64 padded", "dG9rPj9+bGl2ZS8rPQ=="},
      {"base64 unpadded", "dG9rPj9+bGl2ZS8rPQ"},
      {"base64 url safe unpadded", "dG9rPj9-bGl2ZS8rPQ"},
      {"percent lower", "tok%3e%3f~live%2f%2b%3d"},
      {"percent upper", "tok%3E%3F~live%2F%2B%3D"},
      {"percent every byte", "%74%6F%6B%3E%3F%7E%6C%69%76%65%2F%2B%3D"},
      {"json slash escaped", "tok>?~live\\/+="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = "{\"echo\":\"" + c.reflected + "\"}";
    const std::string response = "HTTP/1.1 200 OK\r\nX-Echo: " + c.reflected +
                                 "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    for (std::size_t step : {std::size_t{1}, std::size_t{5}, response.size()}) {
      auto r = watch();
      const auto out = run(r, response, step);
      ASSERT_TRUE(out.has_value()) << step;
      const std::string hidden = stars(c.reflected.size());
      EXPECT_EQ(*out, "HTTP/1.1 200 OK\r\nX-Echo: " + hidden + "\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n{\"echo\":\"" + hidden + "\"}")
          << step;
      EXPECT_TRUE(r.complete());
    }
  }
}

TEST(CredentialResponseRedaction, TokenSplitAcrossReadsIsFoundAndTheTailHeldBack) {
  auto r = watch();
  const std::string token(kToken);
  auto head = r.feed("HTTP/1.1 200 OK\r\n\r\nxx" + token.substr(0, 4));
  ASSERT_TRUE(head.has_value());
  // Only what cannot start a match is released.
  EXPECT_EQ(head->view().find("tok"), std::string_view::npos);
  auto rest = r.feed(token.substr(4) + "yy");
  ASSERT_TRUE(rest.has_value());
  auto tail = r.finish();
  ASSERT_TRUE(tail.has_value());
  const std::string delivered = std::string(head->view()) + std::string(rest->view()) + std::string(tail->view());
  EXPECT_EQ(delivered, "HTTP/1.1 200 OK\r\n\r\nxx" + stars(token.size()) + "yy");
}

TEST(CredentialResponseRedaction, RedactionByteAvoidsEveryPattern) {
  auto with_star = CredentialResponse::make(secrets({"a*b"}), "GET");
  ASSERT_TRUE(with_star.has_value());
  EXPECT_EQ(with_star->redaction(), '!');
  auto with_bang = CredentialResponse::make(secrets({"a*b!\"#"}), "GET");
  ASSERT_TRUE(with_bang.has_value());
  EXPECT_EQ(with_bang->redaction(), '$');
  std::string every;
  for (char c = '!'; c <= '~'; ++c) every.push_back(c);
  EXPECT_FALSE(CredentialResponse::make(secrets({every}), "GET").has_value());
}

TEST(CredentialResponseRedaction, ChunkedResponsesAreReframedByWhatIsReleased) {
  auto r = watch();
  const std::string token(kToken);
  const std::string body = "ab" + token + "cd";
  // The token straddles the destination's two chunks.
  const std::string response = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;x=y\r\n" + body.substr(0, 5) +
                               "\r\n" + [&] {
                                 char size[8];
                                 std::snprintf(size, sizeof size, "%zx", body.size() - 5);
                                 return std::string(size);
                               }() + "\r\n" + body.substr(5) + "\r\n0\r\n\r\n";
  const auto out = run(r, response, response.size());
  ASSERT_TRUE(out.has_value());
  const std::string hidden = "ab" + stars(token.size()) + "cd";
  char size[8];
  std::snprintf(size, sizeof size, "%zx", hidden.size());
  EXPECT_EQ(*out, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(size) + "\r\n" + hidden +
                      "\r\n0\r\n\r\n");
  EXPECT_TRUE(r.complete());
}

TEST(CredentialResponseFraming, BodyEnds) {
  struct Case {
    std::string name;
    std::string method;
    std::string response;
    bool delivered;  // finish succeeds and everything arrives
  };
  const Case cases[] = {
      {"head request with a length is complete at the head", "HEAD",
       "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", true},
      {"304 has no body", "GET", "HTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\n\r\n", true},
      {"zero length", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", true},
      {"until close keeps its tail", "GET", "HTTP/1.0 200 OK\r\n\r\nsome body", true},
      {"length cut short", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", false},
      {"chunked cut short", "GET", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n", false},
      {"head cut short", "GET", "HTTP/1.1 200 OK\r\n", false},
      {"bytes beyond the length", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nab", false},
      {"bytes after a head-only response", "HEAD", "HTTP/1.1 200 OK\r\n\r\nx", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = watch(c.method);
    const auto out = run(r, c.response, c.response.size());
    EXPECT_EQ(out.has_value(), c.delivered);
    if (c.delivered) {
      EXPECT_EQ(*out, c.response);
    }
  }
}

TEST(CredentialResponseFraming, RefusedResponses) {
  const std::string token(kToken);
  const std::string refused[] = {
      "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n\r\n",
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n",
      "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n\r\n",
      "HTTP/1.1 200 OK\r\nTrailer: X-Sum\r\nTransfer-Encoding: chunked\r\n\r\n",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-Sum: 1\r\n\r\n",
      "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
      "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\nabc",
      "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\n",
      "HTTP/1.0 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
      "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n",
      "HTTP/1.1 200 OK\r\nConnection: upgrade\r\n\r\n",
      "HTTP/2 200 OK\r\n\r\n",
      "HTTP/1.1 20x OK\r\n\r\n",
      "HTTP/1.1 200 OK\r\nNo colon here\r\n\r\n",
      "HTTP/1.1 200 OK\r\n folded: value\r\n\r\n",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcX",
      // The token where it cannot be overwritten without breaking the head.
      "HTTP/1.1 200 OK\r\n" + token + ": 1\r\n\r\n",
  };
  for (const std::string& response : refused) {
    SCOPED_TRACE(response);
    auto r = watch();
    EXPECT_FALSE(run(r, response, response.size()).has_value());
    EXPECT_FALSE(r.complete());
    // Failed is final.
    EXPECT_FALSE(r.feed("").has_value());
  }
  // A token that is a number cannot be hidden in a length.
  auto numeric = watch("GET", "12345678");
  EXPECT_FALSE(run(numeric, "HTTP/1.1 200 OK\r\nContent-Length: 12345678\r\n\r\n", 64).has_value());
  // The reason phrase may hold it, and is redacted.
  auto r = watch();
  const auto out = run(r, "HTTP/1.1 403 no " + token + "\r\nContent-Length: 0\r\n\r\n", 7);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, "HTTP/1.1 403 no " + stars(token.size()) + "\r\nContent-Length: 0\r\n\r\n");
}

TEST(CredentialResponseFraming, HeadBound) {
  const std::string start = "HTTP/1.1 200 OK\r\nX: ";
  const std::string end = "\r\nContent-Length: 0\r\n\r\n";
  const std::string exact = start + std::string(credential_response::kMaxHead - start.size() - end.size(), 'a') + end;
  auto fits = watch();
  EXPECT_TRUE(run(fits, exact, 4096).has_value());
  const std::string over = start + "a" + exact.substr(start.size());
  auto too_long = watch();
  EXPECT_FALSE(run(too_long, over, 4096).has_value());
  auto big = watch();
  EXPECT_FALSE(big.feed(std::string(credential_response::kMaxFeed + 1, 'a')).has_value());
}

TEST(CredentialResponseWatch, RefusedWatchLists) {
  const std::string long_value(credential_response::kMaxValue + 1, 'a');
  struct Case {
    std::string name;
    std::vector<std::string> values;
    std::string method;
  };
  const Case cases[] = {
      {"no value", {}, "GET"},
      {"empty value", {""}, "GET"},
      {"control byte", {"a\tb"}, "GET"},
      {"delete byte", {"a\x7f"}, "GET"},
      {"value too long", {long_value}, "GET"},
      {"connect", {"abc"}, "CONNECT"},
      {"method not a token", {"abc"}, "GE T"},
      {"empty method", {"abc"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<SecretString> values;
    for (const std::string& v : c.values) values.emplace_back(v);
    EXPECT_EQ(CredentialResponse::make(std::move(values), c.method).error(), ProxyFailure::inspection_unavailable);
  }
  std::vector<SecretString> seventeen;
  for (int i = 0; i < 17; ++i) seventeen.emplace_back("token" + std::to_string(i));
  EXPECT_FALSE(CredentialResponse::make(std::move(seventeen), "GET").has_value());
  std::vector<SecretString> heavy;
  for (int i = 0; i < 5; ++i) heavy.emplace_back(std::string(16000, static_cast<char>('a' + i)));
  EXPECT_FALSE(CredentialResponse::make(std::move(heavy), "GET").has_value());  // over 65,536 together
}

}  // namespace
}  // namespace kelto::network_proxy
