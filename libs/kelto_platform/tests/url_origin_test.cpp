#include <gtest/gtest.h>

#include <string>

#include "kelto_platform/url.hpp"

namespace kelto::url {
namespace {

TEST(CanonicalOrigin, FollowsTheUrlStandardForHttpsSites) {
  struct Case {
    std::string input;
    std::string origin;  // empty: refused
  };
  // Expected origins were computed once with a WHATWG URL implementation.
  const Case cases[] = {
      {"https://Example.COM", "https://example.com"},
      {"https://example.com/", "https://example.com"},
      {"https://example.com:443/", "https://example.com"},
      {"https://example.com:0443", "https://example.com"},
      {"https://example.com:8443/", "https://example.com:8443"},
      {"https://example.com:/", "https://example.com"},
      {"https://example.com/path", ""},
      {"https://example.com/.", "https://example.com"},
      {"https://example.com/./", "https://example.com"},
      {"https://example.com/..", "https://example.com"},
      {"https://example.com/%2e", "https://example.com"},
      {"https://example.com/%2E%2e/", "https://example.com"},
      {"https://example.com//", ""},
      {"https://example.com/a/..", "https://example.com"},
      {"https://example.com/a/../", "https://example.com"},
      {"https://example.com?", ""},
      {"https://example.com#", ""},
      {"https://example.com/?q=1", ""},
      {"https://user@example.com", ""},
      {"https://:@example.com", "https://example.com"},
      {"https://@example.com", "https://example.com"},
      {"https://u:p@example.com", ""},
      {"https://::@example.com", ""},
      {"https://@@example.com", ""},
      {"http://example.com", ""},
      {"HTTPS://EXAMPLE.COM", "https://example.com"},
      {"https:example.com", "https://example.com"},
      {"https:/example.com", "https://example.com"},
      {"https:\\\\example.com\\", "https://example.com"},
      {"https:////example.com", "https://example.com"},
      {"https://BÜCHER.de", "https://xn--bcher-kva.de"},
      {"https://xn--bcher-kva.de", "https://xn--bcher-kva.de"},
      {"https://XN--BCHER-KVA.DE/", "https://xn--bcher-kva.de"},
      {"https://bücher.de.", "https://xn--bcher-kva.de."},
      {"https://例え。テスト", "https://xn--r8jz45g.xn--zckzah"},
      {"https://ｅｘａｍｐｌｅ.com", "https://example.com"},
      {"https://faß.de", "https://xn--fa-hia.de"},
      {"https://*.example.com", ""},
      {"https://ex%41mple.com", "https://example.com"},
      {"https://ex%2ample.com", ""},
      {"https://127.1", "https://127.0.0.1"},
      {"https://0x7f.0.0.1:8080/", "https://127.0.0.1:8080"},
      {"https://[::1]", "https://[::1]"},
      {"https://[0:0::1]:444/", "https://[::1]:444"},
      {"https://[::1", ""},
      {"https://256.256.256.256", ""},
      {"https://1.2.3.4.5", ""},
      {"https://example.com:65536", ""},
      {"https://example.com:65535", "https://example.com:65535"},
      {"https://example.com:12ab", ""},
      {"https://a..b", "https://a..b"},
      {"https://a b.com", ""},
      {"https://exa<mple.com", ""},
      {"https://-abc-.com", "https://-abc-.com"},
      {"https://ab--cd.com", "https://ab--cd.com"},
      {"https://xn--a.com", ""},
      {"  https://example.com  ", "https://example.com"},
      {"https://exa\tmple.com", "https://example.com"},
      {"https://", ""},
      {"https://:443", ""},
      {"https://example.com:443@host", ""},
      {"https://a@b@c.com", ""},
      {"https://foo.127", ""},
      {"https://example.com\\", "https://example.com"},
      {"https://example.com/%2e%2E/..", "https://example.com"},
      {"https://sub.example.com.", "https://sub.example.com."},
      {"https://%zz.com", ""},
      {"https://a.b%2Ec", "https://a.b.c"},
      {"https://example.com/;", ""},
      // IDNA2008 forbids this symbol although the standard's own table would
      // convert it: refused rather than guessed.
      {"https://\u2603.net", ""},
      {"", ""},
      {"example.com", ""},
      {"wss://example.com", ""},
  };
  for (const auto& c : cases) {
    auto origin = canonical_origin(c.input);
    if (c.origin.empty()) {
      EXPECT_FALSE(origin) << c.input << " gave " << origin.value_or("");
      if (!origin) {
        EXPECT_EQ(origin.error(), "url_invalid");
      }
    } else {
      ASSERT_TRUE(origin) << c.input;
      EXPECT_EQ(*origin, c.origin) << c.input;
      // A canonical origin is its own canonical form.
      EXPECT_EQ(canonical_origin(*origin).value_or(""), c.origin);
    }
  }
}

}  // namespace
}  // namespace kelto::url
