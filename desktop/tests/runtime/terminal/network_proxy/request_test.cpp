#include "runtime/terminal/network_proxy/request.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kelto::network_proxy {
namespace {

using request::ProxyRequest;

std::string head(std::string_view request_line, std::string_view headers) {
  return std::string(request_line) + "\r\n" + std::string(headers) + "\r\n";
}

struct Accepted {
  std::string name;
  std::string head;
  std::string host;
  std::uint16_t port;
  std::string path;
  BodyFraming framing;
};

TEST(RequestParse, AcceptedHeads) {
  const Accepted cases[] = {
      {"absolute get", head("GET http://example.com/ HTTP/1.1", "Host: example.com\r\n"), "example.com", 80, "/",
       BodyFraming::none()},
      {"query right after host", head("GET http://example.com?q=1 HTTP/1.1", "Host: example.com\r\n"),
       "example.com", 80, "/?q=1", BodyFraming::none()},
      {"no path at all", head("GET http://example.com HTTP/1.1", "Host: example.com:80\r\n"), "example.com", 80,
       "/", BodyFraming::none()},
      {"explicit port", head("POST http://example.com:8080/a/b?c HTTP/1.1", "Host: example.com:8080\r\n"),
       "example.com", 8080, "/a/b?c", BodyFraming::none()},
      {"host case folded", head("GET http://Example.COM/x HTTP/1.1", "host: EXAMPLE.com\r\n"), "example.com", 80,
       "/x", BodyFraming::none()},
      {"ipv4 literal", head("GET http://10.1.2.3:81/ HTTP/1.1", "Host: 10.1.2.3:81\r\n"), "10.1.2.3", 81, "/",
       BodyFraming::none()},
      {"ipv6 literal", head("GET http://[2001:DB8::1]/ HTTP/1.1", "Host: [2001:db8:0::1]\r\n"), "2001:db8::1", 80,
       "/", BodyFraming::none()},
      {"content length with spaces", head("PUT http://a.test/ HTTP/1.1", "Host: a.test\r\nContent-Length:  12 \r\n"),
       "a.test", 80, "/", BodyFraming::content_length(12)},
      {"chunked in capitals", head("PUT http://a.test/ HTTP/1.1", "Host: a.test\r\nTransfer-Encoding: Chunked\r\n"),
       "a.test", 80, "/", BodyFraming::chunked()},
      {"largest content length",
       head("PUT http://a.test/ HTTP/1.1", "Host: a.test\r\nContent-Length: 18446744073709551615\r\n"), "a.test",
       80, "/", BodyFraming::content_length(18446744073709551615ull)},
      {"connect", head("CONNECT example.com:443 HTTP/1.1", "Host: example.com\r\n"), "example.com", 443, "",
       BodyFraming::none()},
      {"connect host with port", head("CONNECT example.com:443 HTTP/1.1", "Host: example.com:443\r\n"),
       "example.com", 443, "", BodyFraming::none()},
      {"connect bracketed ipv6", head("CONNECT [::1]:8443 HTTP/1.1", "Host: [::1]:8443\r\n"), "::1", 8443, "",
       BodyFraming::none()},
      {"connect plus port", head("CONNECT example.com:+443 HTTP/1.1", "Host: example.com\r\n"), "example.com", 443,
       "", BodyFraming::none()},
      {"connect leading zeros", head("CONNECT example.com:00443 HTTP/1.1", "Host: example.com:443\r\n"),
       "example.com", 443, "", BodyFraming::none()},
      {"value bytes above ascii", head("GET http://a.test/ HTTP/1.1", "Host: a.test\r\nX-Name: caf\xc3\xa9\t\r\n"),
       "a.test", 80, "/", BodyFraming::none()},
  };
  for (const auto& c : cases) {
    auto parsed = request::parse(c.head);
    ASSERT_TRUE(parsed) << c.name << ": " << static_cast<int>(parsed.error());
    EXPECT_EQ(parsed->host, c.host) << c.name;
    EXPECT_EQ(parsed->port, c.port) << c.name;
    EXPECT_EQ(parsed->path.view(), c.path) << c.name;
    EXPECT_EQ(parsed->framing, c.framing) << c.name;
    EXPECT_EQ(parsed->connect, c.head.starts_with("CONNECT")) << c.name;
    if (parsed->connect) {
      EXPECT_EQ(parsed->method, "CONNECT");
      EXPECT_TRUE(parsed->upstream_head.empty()) << c.name;
    }
  }
}

TEST(RequestParse, UpstreamHeadIsRebuiltAroundTheForwardedLinesAsTheyArrived) {
  auto parsed = request::parse(head("GET http://example.com/p?q HTTP/1.1",
                                    "Proxy-Connection: keep-alive\r\nhost: example.com\r\nAccept:  */* \r\n"
                                    "Connection: x\r\nKeep-Alive: 5\r\nX-A:b\r\nx-a: c\r\nContent-Length: 0\r\n"));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->upstream_head.view(),
            "GET /p?q HTTP/1.1\r\nHost: example.com:80\r\nConnection: close\r\nAccept:  */* \r\nX-A:b\r\n"
            "x-a: c\r\nContent-Length: 0\r\n\r\n");
  // Every line is listed, lower-cased and trimmed, duplicates kept.
  ASSERT_EQ(parsed->headers.size(), 8u);
  EXPECT_EQ(parsed->headers[0].name.view(), "proxy-connection");
  EXPECT_EQ(parsed->headers[2].value.view(), "*/*");
  EXPECT_EQ(parsed->headers[5].name.view(), "x-a");
  EXPECT_EQ(parsed->headers[6].name.view(), "x-a");

  auto v6 = request::parse(head("DELETE http://[::1]:8080/ HTTP/1.1", "Host: [::1]:8080\r\n"));
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->upstream_head.view(), "DELETE / HTTP/1.1\r\nHost: [::1]:8080\r\nConnection: close\r\n\r\n");
}

TEST(RequestParse, RefusedHeads) {
  const std::string ok_line = "GET http://example.com/ HTTP/1.1";
  const std::string host = "Host: example.com\r\n";
  const std::pair<std::string, std::string> cases[] = {
      {"http/1.0", head("GET http://example.com/ HTTP/1.0", host)},
      {"lower-case version", head("GET http://example.com/ http/1.1", host)},
      {"double space", head("GET  http://example.com/ HTTP/1.1", host)},
      {"leading space", head(" GET http://example.com/ HTTP/1.1", host)},
      {"trailing space", head("GET http://example.com/ HTTP/1.1 ", host)},
      {"empty target", head("GET  HTTP/1.1", host)},
      {"no host line", head(ok_line, "Accept: */*\r\n")},
      {"host names another host", head(ok_line, "Host: example.org\r\n")},
      {"host names another port", head(ok_line, "Host: example.com:81\r\n")},
      {"two host lines", head(ok_line, host + host)},
      {"unparsable host", head(ok_line, "Host: exa mple.com\r\n")},
      {"proxy authorization", head(ok_line, host + "Proxy-Authorization: Basic eA==\r\n")},
      {"https target", head("GET https://example.com/ HTTP/1.1", host)},
      {"scheme in capitals", head("GET HTTP://example.com/ HTTP/1.1", host)},
      {"user name", head("GET http://u@example.com/ HTTP/1.1", host)},
      {"user and password", head("GET http://u:p@example.com/ HTTP/1.1", host)},
      {"fragment", head("GET http://example.com/#f HTTP/1.1", host)},
      {"origin form", head("GET / HTTP/1.1", host)},
      {"backslash authority", head("GET http://evil.test\\@example.com/ HTTP/1.1", host)},
      {"ipv4 in another notation", head("GET http://127.1/ HTTP/1.1", "Host: 127.0.0.1\r\n")},
      {"port zero", head("GET http://example.com:0/ HTTP/1.1", "Host: example.com:0\r\n")},
      {"content length and chunked",
       head(ok_line, host + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n")},
      {"two content lengths", head(ok_line, host + "Content-Length: 3\r\nContent-Length: 3\r\n")},
      {"content length with a letter", head(ok_line, host + "Content-Length: 3a\r\n")},
      {"negative content length", head(ok_line, host + "Content-Length: -1\r\n")},
      {"content length past 64 bits", head(ok_line, host + "Content-Length: 18446744073709551616\r\n")},
      {"empty content length", head(ok_line, host + "Content-Length:\r\n")},
      {"gzip then chunked", head(ok_line, host + "Transfer-Encoding: gzip, chunked\r\n")},
      {"two transfer encodings", head(ok_line, host + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n")},
      {"space before colon", head(ok_line, host + "X-A : b\r\n")},
      {"folded line", head(ok_line, host + "X-A: b\r\n c\r\n")},
      {"line without colon", head(ok_line, host + "garbage\r\n")},
      {"empty line among headers", head(ok_line, host + "\r\nX-A: b\r\n")},
      {"empty line before the end", head(ok_line, host + "\r\n")},
      {"control byte in value", head(ok_line, host + "X-A: b\x01\r\n")},
      {"delete in value", head(ok_line, host + "X-A: b\x7f\r\n")},
      {"bare line feed in value", head(ok_line, host + "X-A: b\nX-B: c\r\n")},
      {"control byte in target", head("GET http://example.com/\x01 HTTP/1.1", host)},
      {"method not a token", head("G(T http://example.com/ HTTP/1.1", host)},
      {"method too long", head(std::string(33, 'G') + " http://example.com/ HTTP/1.1", host)},
      {"invalid utf-8", head(ok_line, host + "X-A: \xc3\x28\r\n")},
      {"connect without port", head("CONNECT example.com HTTP/1.1", host)},
      {"connect without host line", head("CONNECT example.com:443 HTTP/1.1", "Accept: */*\r\n")},
      {"connect host line other port", head("CONNECT example.com:443 HTTP/1.1", "Host: example.com:8443\r\n")},
      {"connect unbracketed ipv6", head("CONNECT ::1:443 HTTP/1.1", "Host: [::1]:443\r\n")},
      {"connect port zero", head("CONNECT example.com:0 HTTP/1.1", host)},
      {"connect port too large", head("CONNECT example.com:65536 HTTP/1.1", host)},
      {"connect port sign only", head("CONNECT example.com:+ HTTP/1.1", host)},
      {"connect two plus signs", head("CONNECT example.com:++443 HTTP/1.1", host)},
      {"connect minus port", head("CONNECT example.com:-443 HTTP/1.1", host)},
      {"connect lower case", head("connect example.com:443 HTTP/1.1", host)},
      {"no final empty line", ok_line + "\r\n" + host},
      {"only an empty line", "\r\n\r\n"},
      {"nothing", ""},
  };
  for (const auto& [name, text] : cases) {
    auto parsed = request::parse(text);
    ASSERT_FALSE(parsed) << name;
    EXPECT_EQ(parsed.error(), ProxyFailure::request_invalid) << name;
  }
}

TEST(RequestParse, HeadSizeLimitIsExactly32KiB) {
  const std::string prefix = "GET http://example.com/ HTTP/1.1\r\nHost: example.com\r\nX-Pad: ";
  std::string exact = prefix + std::string(request::kMaxHead - prefix.size() - 4, 'a') + "\r\n\r\n";
  ASSERT_EQ(exact.size(), request::kMaxHead);
  EXPECT_TRUE(request::parse(exact));
  std::string over = prefix + std::string(request::kMaxHead - prefix.size() - 3, 'a') + "\r\n\r\n";
  EXPECT_FALSE(request::parse(over));

  const std::string long_target = "GET http://example.com/" + std::string(8192 - 19, 'a');
  ASSERT_EQ(long_target.size() - 4, 8192u);
  EXPECT_TRUE(request::parse(head(long_target + " HTTP/1.1", "Host: example.com\r\n")));
  EXPECT_FALSE(request::parse(head(long_target + "a HTTP/1.1", "Host: example.com\r\n")));
}

TEST(RequestAuthority, Table) {
  struct Case {
    std::string text;
    std::optional<std::uint16_t> default_port;
    std::optional<std::pair<std::string, std::uint16_t>> expected;
  };
  const Case cases[] = {
      {"example.com", 80, std::pair{std::string("example.com"), std::uint16_t{80}}},
      {"example.com", std::nullopt, std::nullopt},
      {"example.com:0", 80, std::nullopt},
      {"example.com", 0, std::nullopt},
      {"example.com:", 80, std::nullopt},
      {"example.com:65535", std::nullopt, std::pair{std::string("example.com"), std::uint16_t{65535}}},
      {"example.com:999999999999", 80, std::nullopt},
      {"[::1]", 443, std::pair{std::string("::1"), std::uint16_t{443}}},
      {"[::1]", std::nullopt, std::nullopt},
      {"[::1]x", 443, std::nullopt},
      {"[::1", 443, std::nullopt},
      {"[example.com]:81", std::nullopt, std::pair{std::string("example.com"), std::uint16_t{81}}},
      {"[::ffff:127.0.0.1]:1", std::nullopt, std::pair{std::string("::ffff:7f00:1"), std::uint16_t{1}}},
      {"::1", 80, std::nullopt},
      {"a:b:c", 80, std::nullopt},
      {"[]:80", std::nullopt, std::nullopt},
      {":80", std::nullopt, std::nullopt},
      {"exa_mple.com", 80, std::nullopt},
      {"example.com.", 80, std::nullopt},
      {"user@example.com", 80, std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = request::authority(c.text, c.default_port);
    ASSERT_EQ(parsed.has_value(), c.expected.has_value()) << c.text;
    if (parsed) {
      EXPECT_EQ(parsed->host, c.expected->first) << c.text;
      EXPECT_EQ(parsed->port, c.expected->second) << c.text;
    }
  }
}

TEST(RequestTunnel, HostMustAlreadyBeCanonical) {
  auto tunnel = request::tunnel("example.com", 443);
  ASSERT_TRUE(tunnel);
  EXPECT_TRUE(tunnel->connect);
  EXPECT_EQ(tunnel->method, "CONNECT");
  EXPECT_EQ(tunnel->framing, BodyFraming::none());
  EXPECT_TRUE(tunnel->headers.empty());
  EXPECT_TRUE(tunnel->path.empty());
  for (const auto& [host, port] : std::initializer_list<std::pair<std::string, std::uint16_t>>{
           {"Example.com", 443}, {"example.com", 0}, {"2001:DB8::1", 443}, {"", 443}, {"[::1]", 443}}) {
    auto refused = request::tunnel(host, port);
    ASSERT_FALSE(refused) << host;
    EXPECT_EQ(refused.error(), ProxyFailure::request_invalid);
  }
  EXPECT_TRUE(request::tunnel("2001:db8::1", 1));
}

TEST(RequestParseOrigin, HostInsideTheTunnelMustNameTheTunnel) {
  const std::pair<std::string, bool> cases[] = {
      {"GET /a?b HTTP/1.1\r\nHost: example.com\r\n\r\n", true},
      {"GET /a HTTP/1.1\r\nHost: example.com:443\r\n\r\n", true},
      {"GET / HTTP/1.1\r\nHost: example.com:8443\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nHost: other.com\r\n\r\n", false},
      {"GET http://example.com/ HTTP/1.1\r\nHost: example.com\r\n\r\n", false},
      {"CONNECT / HTTP/1.1\r\nHost: example.com\r\n\r\n", false},
      {"GET  / HTTP/1.1\r\nHost: example.com\r\n\r\n", false},
      {"GET / HTTP/1.0\r\nHost: example.com\r\n\r\n", false},
      {"GET / HTTP/1.1", false},
      {"GET / HTTP/1.1\r\n\r\n", false},
  };
  for (const auto& [text, accepted] : cases) {
    auto parsed = request::parse_origin(text, "example.com", 443);
    EXPECT_EQ(parsed.has_value(), accepted) << text;
    if (parsed) {
      EXPECT_EQ(parsed->host, "example.com");
      EXPECT_EQ(parsed->port, 443);
      EXPECT_FALSE(parsed->connect);
      EXPECT_TRUE(parsed->upstream_head.view().starts_with("GET /a")) << parsed->upstream_head.view();
      EXPECT_NE(parsed->upstream_head.view().find("Host: example.com:443\r\n"), std::string_view::npos);
    }
  }
  auto v6 = request::parse_origin("GET / HTTP/1.1\r\nHost: [2001:db8::1]:8443\r\n\r\n", "2001:db8::1", 8443);
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->host, "2001:db8::1");
}

TEST(RequestParseOrigin, SizeLimitAppliesToTheRewrittenHead) {
  const std::string prefix = "GET / HTTP/1.1\r\nHost: example.com\r\nX-Pad: ";
  const std::string fits = prefix + std::string(request::kMaxHead - prefix.size() - 4, 'a') + "\r\n\r\n";
  ASSERT_EQ(fits.size(), request::kMaxHead);
  // Fits as read, but not once the authority is written into the target.
  EXPECT_FALSE(request::parse_origin(fits, "example.com", 443));
}

ProxyRequest parsed(std::string_view headers) {
  auto out = request::parse(head("GET http://example.com/x HTTP/1.1", std::string("Host: example.com\r\n") + std::string(headers)));
  EXPECT_TRUE(out);
  return std::move(*out);
}

TEST(RequestValidateInspected, Table) {
  const std::pair<std::string, ProxyFailure> cases[] = {
      {"", ProxyFailure::none},
      {"Cookie: a\r\nAuthorization: b\r\n", ProxyFailure::none},
      {"Upgrade: websocket\r\n", ProxyFailure::inspection_unavailable},
      {"Trailer: X\r\n", ProxyFailure::inspection_unavailable},
      {"Cookie: a\r\nCookie: b\r\n", ProxyFailure::request_invalid},
      {"Authorization: a\r\nauthorization: b\r\n", ProxyFailure::request_invalid},
      // Inspection is refused before the duplicates count.
      {"Cookie: a\r\nCookie: b\r\nUpgrade: h2c\r\n", ProxyFailure::inspection_unavailable},
  };
  for (const auto& [headers, expected] : cases) {
    auto status = parsed(headers).validate_inspected();
    EXPECT_EQ(status ? ProxyFailure::none : status.error(), expected) << headers;
  }
  auto tunnel = request::tunnel("example.com", 443);
  ASSERT_TRUE(tunnel);
  EXPECT_EQ(tunnel->validate_inspected().error(), ProxyFailure::inspection_unavailable);
}

TEST(RequestRebuildCredentialHead, IdentityEncodingLastAndHopHeadersDropped) {
  auto request = parsed("Accept-Encoding: gzip\r\nConnection: keep-alive\r\nAuthorization: Bearer t\r\n"
                        "accept-encoding: br\r\n");
  ASSERT_TRUE(request.rebuild_credential_head());
  EXPECT_EQ(request.upstream_head.view(),
            "GET /x HTTP/1.1\r\nConnection: close\r\nhost: example.com\r\nauthorization: Bearer t\r\n"
            "accept-encoding: identity\r\n\r\n");
  ASSERT_EQ(request.headers.size(), 4u);
  EXPECT_EQ(request.headers.back().name.view(), "accept-encoding");
  EXPECT_EQ(request.headers.back().value.view(), "identity");
}

TEST(RequestRebuildCredentialHead, OversizeKeepsTheOldHead) {
  auto request = parsed("");
  const std::string before(request.upstream_head.view());
  request.headers.push_back({WipedText("x-token"), WipedText(std::string(request::kMaxHead, 't'))});
  auto status = request.rebuild_credential_head();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), ProxyFailure::inspection_unavailable);
  EXPECT_EQ(request.upstream_head.view(), before);
}

TEST(BodyFramer, LengthCountsDown) {
  http_body::BodyFramer framer(BodyFraming::content_length(10));
  EXPECT_FALSE(framer.complete());
  EXPECT_TRUE(framer.accept("abcd"));
  EXPECT_FALSE(framer.accept("abcdefg"));  // one more than allowed: the count stays
  EXPECT_TRUE(framer.accept("abcdef"));
  EXPECT_TRUE(framer.complete());
  EXPECT_FALSE(framer.accept("x"));
  EXPECT_TRUE(framer.accept(""));

  http_body::BodyFramer none(BodyFraming::none());
  EXPECT_TRUE(none.complete());
  EXPECT_FALSE(none.accept("x"));
}

TEST(BodyFramer, ChunkedBodies) {
  struct Case {
    std::string name;
    std::string body;
    bool accepted;
    bool complete;
  };
  const Case cases[] = {
      {"one chunk", "5\r\nhello\r\n0\r\n\r\n", true, true},
      {"two chunks upper hex", "A\r\n0123456789\r\n1\r\nx\r\n0\r\n\r\n", true, true},
      {"extension", "5;name=value\r\nhello\r\n0\r\n\r\n", true, true},
      {"sixteen digits of zero", "0000000000000000\r\n\r\n", true, true},
      {"unfinished", "5\r\nhel", true, false},
      {"byte after the end", "5\r\nhello\r\n0\r\n\r\nx", false, false},
      {"trailer field", "5\r\nhello\r\n0\r\nX-T: 1\r\n\r\n", false, false},
      {"seventeen digits", "00000000000000005\r\nhello\r\n0\r\n\r\n", false, false},
      {"empty size", "\r\n", false, false},
      {"size with space", "5 \r\nhello\r\n0\r\n\r\n", false, false},
      {"signed size", "+5\r\nhello\r\n0\r\n\r\n", false, false},
      {"bare line feed", "5\nhello\r\n0\r\n\r\n", false, false},
      {"tab in extension", "5;a\tb\r\nhello\r\n0\r\n\r\n", false, false},
      {"non-ascii extension", "5;\xc3\xa9\r\nhello\r\n0\r\n\r\n", false, false},
      {"chunk longer than its size", "5\r\nhello!\r\n0\r\n\r\n", false, false},
      {"missing crlf after data", "5\r\nhello0\r\n\r\n", false, false},
  };
  for (const auto& c : cases) {
    // Whole and byte by byte must agree: framing bytes may arrive split.
    for (bool split : {false, true}) {
      http_body::BodyFramer framer(BodyFraming::chunked());
      bool accepted = true;
      if (split) {
        for (char byte : c.body) accepted = accepted && framer.accept(std::string_view(&byte, 1)).has_value();
      } else {
        accepted = framer.accept(c.body).has_value();
      }
      EXPECT_EQ(accepted, c.accepted) << c.name << (split ? " (split)" : "");
      if (c.accepted) {
        EXPECT_EQ(framer.complete(), c.complete) << c.name;
      }
    }
  }
}

TEST(BodyFramer, SizeLineIsBoundedAt1024Bytes) {
  http_body::BodyFramer fits(BodyFraming::chunked());
  EXPECT_TRUE(fits.accept("5;" + std::string(1020, 'e') + "\r\n"));
  http_body::BodyFramer over(BodyFraming::chunked());
  EXPECT_FALSE(over.accept("5;" + std::string(1021, 'e') + "\r\n"));
}

}  // namespace
}  // namespace kelto::network_proxy
