// The loopback URL and socket-address reader shared by the bridge and the
// managed services.

#include <gtest/gtest.h>

#include "runtime/channel/utility/loopback_url.hpp"

namespace kelto::runtime_control {
namespace {

TEST(LoopbackUrl, ParsesLikeTheUrlStandard) {
  struct Case {
    std::string text;
    std::string host;
    std::optional<std::uint16_t> port;
    std::string path;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:8765", "127.0.0.1", 8765, "/"},
      {"  HTTP://127.0.0.1:8765/\n", "127.0.0.1", 8765, "/"},
      {"http://127.1:8765/", "127.0.0.1", 8765, "/"},
      {"http://0x7f.0.0.1:8765", "127.0.0.1", 8765, "/"},
      {"http://127.0.0.1:80/", "127.0.0.1", std::nullopt, "/"},
      {"http://127.0.0.1:08765/", "127.0.0.1", 8765, "/"},
      {"http:\\\\127.0.0.1:9\\a\\..", "127.0.0.1", 9, "/"},
      {"http://127.0.0.1:9/a/./b/%2e%2E/c", "127.0.0.1", 9, "/a/c"},
      {"http://LocalHost:9/x", "localhost", 9, "/x"},
      {"http://[::1]:9/", "[::1]", 9, "/"},
      {"http://[0:0::1]:9/", "[::1]", 9, "/"},
      {"http://[::ffff:127.0.0.1]:9/", "[::ffff:7f00:1]", 9, "/"},
      {"http://127.0.0.1:9/x/../v1", "127.0.0.1", 9, "/v1"},
      {"http://127.0.0.1:/", "127.0.0.1", std::nullopt, "/"},
  };
  for (const auto& c : cases) {
    auto url = loopback_url::parse(c.text);
    ASSERT_TRUE(url) << c.text;
    EXPECT_EQ(url->scheme, "http") << c.text;
    EXPECT_EQ(url->host, c.host) << c.text;
    EXPECT_EQ(url->port, c.port) << c.text;
    EXPECT_EQ(url->path, c.path) << c.text;
  }
  for (auto bad : {"127.0.0.1:8765", "http://", "http://127.0.0.1:65536/", "http://127.0.0.1:8x/",
                   "http://256.0.0.1/", "http://1.2.3.4.5/", "mailto:x@y", "http://exa mple/",
                   "file:///tmp/x", "http://[::1/", "http://[::1]x:9/", "http://[1::2::3]/", "http://h:1:2/",
                   "http://\xC3\xA9.test/",
                   // A last label that reads as a number makes the host an
                   // IPv4 address however large the number, and too large
                   // for one it is refused rather than kept as a name.
                   "http://0x10000000000:1/", "http://a.0x7fffffffffffffffff:1/",
                   // Percent-decoding comes first, and what decodes to a
                   // bracket or a percent sign is a forbidden code point.
                   "http://%5B::1%5D:1/", "http://a%2525b:1/"}) {
    EXPECT_FALSE(loopback_url::parse(bad)) << bad;
  }
  // A percent-encoded name is read decoded.
  EXPECT_EQ(loopback_url::parse("http://%6c%6FCALHOST:1/")->host, "localhost");
  EXPECT_EQ(loopback_url::parse("http://127.0.0.%31:1/")->host, "127.0.0.1");
  auto full = loopback_url::parse("http://u:p@127.0.0.1:1/?q#f");
  ASSERT_TRUE(full);
  EXPECT_TRUE(full->has_username && full->has_password);
  EXPECT_EQ(full->query, "q");
  EXPECT_EQ(full->fragment, "f");
  auto bare = loopback_url::parse("http://127.0.0.1:1");
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->has_username || bare->has_password || bare->query || bare->fragment);

  // The kind of host, and the schemes with an authority and their ports.
  using Kind = loopback_url::ParsedUrl::HostKind;
  EXPECT_EQ(loopback_url::parse("http://2130706433:1/")->host_kind, Kind::ipv4);
  EXPECT_EQ(loopback_url::parse("http://2130706433:1/")->host, "127.0.0.1");
  EXPECT_TRUE(loopback_url::parse("http://[::1]:1/")->ipv6_loopback());
  EXPECT_EQ(loopback_url::parse("http://localhost.:1/")->host_kind, Kind::domain);
  EXPECT_EQ(loopback_url::parse("https://127.0.0.1:443/")->port, std::nullopt);
  EXPECT_EQ(loopback_url::parse("ws://127.0.0.1:80/")->port, std::nullopt);
  EXPECT_EQ(loopback_url::parse("https://127.0.0.1:80/")->port, 80);
}

TEST(LoopbackUrl, SocketAddressesAreReadStrictly) {
  auto v4 = loopback_url::parse_socket_address("127.0.0.1:9100");
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->address, "127.0.0.1");
  EXPECT_EQ(v4->port, 9100);
  EXPECT_TRUE(loopback_url::is_loopback(*v4));
  auto v6 = loopback_url::parse_socket_address("[0::1]:1");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->address, "::1");
  EXPECT_TRUE(loopback_url::is_loopback(*v6));
  EXPECT_FALSE(loopback_url::is_loopback(*loopback_url::parse_socket_address("10.0.0.1:1")));
  EXPECT_FALSE(loopback_url::is_loopback(*loopback_url::parse_socket_address("[::2]:1")));
  for (auto bad : {"127.0.0.1", "127.0.0.01:1", "127.0.0.1:65536", "127.0.0.1:", "127.1:1", "[::1%lo]:1", "[::1]1",
                   "localhost:1"}) {
    EXPECT_FALSE(loopback_url::parse_socket_address(bad)) << bad;
  }
}

}  // namespace
}  // namespace kelto::runtime_control
