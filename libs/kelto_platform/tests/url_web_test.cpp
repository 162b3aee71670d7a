#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "kelto_platform/url.hpp"

namespace kelto::url {
namespace {

TEST(WebUrl, ReadsSpecialUrlsAsTheStandardDoes) {
  struct Case {
    std::string input;
    bool ok;
    std::string scheme, username, password, host;
    int port;  // -1: none
    std::string path;
    std::optional<std::string> query, fragment;
  };
  const auto none = std::nullopt;
  // Expected parts were computed once with a WHATWG URL implementation.
  const Case cases[] = {
      {"HTTP://Example.COM", true, "http", "", "", "example.com", -1, "/", none, none},
      {"https://example.com/a/b?q=1 2#f g", true, "https", "", "", "example.com", -1, "/a/b", "q=1%202", "f%20g"},
      {"http:example.com/x", true, "http", "", "", "example.com", -1, "/x", none, none},
      {"http:\\\\example.com\\a\\..\\b", true, "http", "", "", "example.com", -1, "/b", none, none},
      {"https://u:p@example.com/", true, "https", "u", "p", "example.com", -1, "/", none, none},
      {"https://a@b:c@example.com/", true, "https", "a%40b", "c", "example.com", -1, "/", none, none},
      {"https://@example.com/", true, "https", "", "", "example.com", -1, "/", none, none},
      {"https://example.com:80/", true, "https", "", "", "example.com", 80, "/", none, none},
      {"http://example.com:80/", true, "http", "", "", "example.com", -1, "/", none, none},
      {"ws://example.com:80/", true, "ws", "", "", "example.com", -1, "/", none, none},
      {"ftp://x:21/", true, "ftp", "", "", "x", -1, "/", none, none},
      {"https://example.com:/", true, "https", "", "", "example.com", -1, "/", none, none},
      {"https://[::1]:8443/p", true, "https", "", "", "[::1]", 8443, "/p", none, none},
      // IPv6 text: RFC 5952 (first longest zero run, never a single zero piece).
      {"https://[0:0:0:0:0:ffff:7f00:1]/", true, "https", "", "", "[::ffff:7f00:1]", -1, "/", none, none},
      {"https://[::ffff:127.0.0.1]/", true, "https", "", "", "[::ffff:7f00:1]", -1, "/", none, none},
      {"https://[2001:db8:0:0:1:0:0:1]/", true, "https", "", "", "[2001:db8::1:0:0:1]", -1, "/", none, none},
      {"https://[2001:0DB8::0001]/", true, "https", "", "", "[2001:db8::1]", -1, "/", none, none},
      {"https://[1:0:0:2:0:0:0:3]/", true, "https", "", "", "[1:0:0:2::3]", -1, "/", none, none},
      {"https://[1:0:2:0:3:0:4:0]/", true, "https", "", "", "[1:0:2:0:3:0:4:0]", -1, "/", none, none},
      {"https://[::]/", true, "https", "", "", "[::]", -1, "/", none, none},
      {"https://[64:ff9b::10.0.0.1]/", true, "https", "", "", "[64:ff9b::a00:1]", -1, "/", none, none},
      // IPv4 number forms and escaped or international domains.
      {"https://0x7f.1/", true, "https", "", "", "127.0.0.1", -1, "/", none, none},
      {"https://2130706433/", true, "https", "", "", "127.0.0.1", -1, "/", none, none},
      {"https://0177.0.0.1/", true, "https", "", "", "127.0.0.1", -1, "/", none, none},
      {"https://1.2.3/", true, "https", "", "", "1.2.0.3", -1, "/", none, none},
      {"https://ex%41mple.com/", true, "https", "", "", "example.com", -1, "/", none, none},
      {"https://b%C3%BCcher.de/", true, "https", "", "", "xn--bcher-kva.de", -1, "/", none, none},
      {"https://exa_mple.com/", true, "https", "", "", "exa_mple.com", -1, "/", none, none},
      // Percent-encode sets of path, query and fragment.
      {"https://example.com/a b/\"<>`{}^", true, "https", "", "", "example.com", -1, "/a%20b/%22%3C%3E%60%7B%7D^",
       none, none},
      {"https://example.com/?'\"<>`", true, "https", "", "", "example.com", -1, "/", "%27%22%3C%3E`", none},
      {"https://example.com/#\"<>`{}", true, "https", "", "", "example.com", -1, "/", none, "%22%3C%3E%60{}"},
      {"https://example.com/\xC3\xA9?\xC3\xA9#\xC3\xA9", true, "https", "", "", "example.com", -1, "/%C3%A9",
       "%C3%A9", "%C3%A9"},
      {"https://example.com/%2e/./a/%2E%2E/b", true, "https", "", "", "example.com", -1, "/b", none, none},
      {"https://example.com/a/.", true, "https", "", "", "example.com", -1, "/a/", none, none},
      {"https://example.com?a#b?c", true, "https", "", "", "example.com", -1, "/", "a", "b?c"},
      {"https://example.com?#", true, "https", "", "", "example.com", -1, "/", "", ""},
      // Refused: forbidden host code points (also when escaped), bad numbers,
      // bad brackets, empty hosts, other schemes.
      {"https://exa mple.com/", false, "", "", "", "", -1, "", none, none},
      {"https://exa%20mple.com/", false, "", "", "", "", -1, "", none, none},
      {"https://exa%25mple.com/", false, "", "", "", "", -1, "", none, none},
      {"https://a%00b.com/", false, "", "", "", "", -1, "", none, none},
      {"https://a<b.com/", false, "", "", "", "", -1, "", none, none},
      {"https://a^b.com/", false, "", "", "", "", -1, "", none, none},
      {"https://a|b.com/", false, "", "", "", "", -1, "", none, none},
      {"https://1.2.3.256/", false, "", "", "", "", -1, "", none, none},
      {"https://[1::2::3]/", false, "", "", "", "", -1, "", none, none},
      {"https://[::1/", false, "", "", "", "", -1, "", none, none},
      {"https://:80/", false, "", "", "", "", -1, "", none, none},
      {"https://example.com:99999/", false, "", "", "", "", -1, "", none, none},
      {"https://example.com@/", false, "", "", "", "", -1, "", none, none},
      {"https://a:b@/", false, "", "", "", "", -1, "", none, none},
      {"mailto:a@b", false, "", "", "", "", -1, "", none, none},
      {"file:///x", false, "", "", "", "", -1, "", none, none},
  };
  for (const auto& c : cases) {
    auto url = parse_web_url(c.input);
    if (!c.ok) {
      EXPECT_FALSE(url) << c.input;
      continue;
    }
    ASSERT_TRUE(url) << c.input;
    EXPECT_EQ(url->scheme, c.scheme) << c.input;
    EXPECT_EQ(url->username, c.username) << c.input;
    EXPECT_EQ(url->password, c.password) << c.input;
    EXPECT_EQ(serialize_host(url->host), c.host) << c.input;
    EXPECT_EQ(url->port ? int{*url->port} : -1, c.port) << c.input;
    EXPECT_EQ(url->path, c.path) << c.input;
    EXPECT_EQ(url->query, c.query) << c.input;
    EXPECT_EQ(url->fragment, c.fragment) << c.input;
  }
}

}  // namespace
}  // namespace kelto::url
