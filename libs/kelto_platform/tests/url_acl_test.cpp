#include <gtest/gtest.h>

#include "kelto_platform/shell_acl.hpp"
#include "kelto_platform/url.hpp"

namespace kelto {
namespace {

TEST(Url, ReadsTheParts) {
  struct Case {
    const char* text;
    const char* scheme;
    const char* host;
    std::optional<std::uint16_t> port;
    const char* path;
    bool credentials;
  };
  const Case cases[] = {
      {"https://Example.COM:8443/a/./b/../c?q#f", "https", "example.com", 8443, "/a/c", false},
      {"http://h:80/", "http", "h", std::nullopt, "/", false},
      {"http://h", "http", "h", std::nullopt, "/", false},
      {"kelto-app://localhost", "kelto-app", "localhost", std::nullopt, "", false},
      {"kelto-app://localhost:9/index.html", "kelto-app", "localhost", 9, "/index.html", false},
      {"  http://user:pw@h/x  ", "http", "h", std::nullopt, "/x", true},
      {"http://h/%2e%2e/x", "http", "h", std::nullopt, "/x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto u = url::parse(c.text);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->path, c.path);
    EXPECT_EQ(u->has_credentials(), c.credentials);
  }
  for (const char* bad : {"", "no-scheme", "http://", "http://h:99999/", "http://a b/", "1http://h/"}) {
    EXPECT_FALSE(url::parse(bad)) << bad;
  }
}

TEST(Url, HostsReadByTheWhatwgHostRules) {
  struct Case {
    const char* host;
    const char* serialized;  // null: refused
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"127.1", "127.0.0.1"},
      {"0x7f.0.0.1", "127.0.0.1"},
      {"0X7F.1", "127.0.0.1"},
      {"0177.0.0.1", "127.0.0.1"},
      {"2130706433", "127.0.0.1"},
      {"127.0.0.1.", "127.0.0.1"},
      {"0x", "0.0.0.0"},
      {"127.0.0.256", nullptr},
      {"256.0.0.1", nullptr},
      {"1.2.3.4.5", nullptr},
      {"09.0.0.1", nullptr},
      {"4294967296", nullptr},
      {"example.0x", nullptr},
      {"Example.COM", "example.com"},
      {"1.2.3.example", "1.2.3.example"},
      {"a%2e", nullptr},
      {"caf\xc3\xa9", nullptr},
      {"[::1]", "[::1]"},
      {"[0:0:0:0:0:0:0:1]", "[::1]"},
      {"[::ffff:127.0.0.1]", "[::ffff:7f00:1]"},
      {"[1:0:0:2:0:0:0:3]", "[1:0:0:2::3]"},
      {"[1::]", "[1::]"},
      {"[::]", "[::]"},
      {"[1:2:3:4:5:6:7:8]", "[1:2:3:4:5:6:7:8]"},
      {"[1:2:3:4:5:6:7:8:9]", nullptr},
      {"[1::2::3]", nullptr},
      {"[:1]", nullptr},
      {"[::1.2.3]", nullptr},
      {"[::01.2.3.4]", nullptr},
      {"[12345::]", nullptr},
      {"[::1", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto host = url::parse_host(c.host);
    if (c.serialized == nullptr) {
      EXPECT_FALSE(host);
    } else {
      ASSERT_TRUE(host);
      EXPECT_EQ(url::serialize_host(*host), c.serialized);
    }
  }
}

TEST(Url, OriginsCompareSchemeHostAndPort) {
  auto o = [](const char* t) { return url::origin_of(*url::parse(t)); };
  EXPECT_TRUE(url::same_origin(o("http://h:1/a"), o("http://h:1/b?x")));
  EXPECT_FALSE(url::same_origin(o("http://h:1/"), o("http://h:2/")));
  EXPECT_FALSE(url::same_origin(o("http://h/"), o("https://h/")));
  EXPECT_FALSE(url::same_origin(o("about:blank"), o("about:blank")));
}

TEST(Acl, GlobMatchesStarRunsOnly) {
  EXPECT_TRUE(shell::glob_match("chat-*", "chat-"));
  EXPECT_TRUE(shell::glob_match("chat-*", "chat-42"));
  EXPECT_FALSE(shell::glob_match("chat-*", "chat"));
  EXPECT_FALSE(shell::glob_match("chat-*", "Chat-1"));
  EXPECT_TRUE(shell::glob_match("main", "main"));
  EXPECT_FALSE(shell::glob_match("main", "main2"));
  EXPECT_TRUE(shell::glob_match("*a*b", "xxaybb"));
  EXPECT_FALSE(shell::glob_match("a?c", "abc"));
}

TEST(Acl, CheckKeepsEntriesOfTheOriginAndLabel) {
  shell::ResolvedAcl acl;
  shell::ResolvedEntry local{{true, ""}, {"main"}, {}, std::nullopt};
  shell::ResolvedEntry remote{{false, "http://127.0.0.1:5173"}, {"main"}, {}, std::nullopt};
  acl.allowed["cmd"] = {local, remote};
  EXPECT_TRUE(shell::check(acl, "cmd", "main", "main", {true, ""}));
  EXPECT_TRUE(shell::check(acl, "cmd", "main", "main", {false, "http://127.0.0.1:5173/deep/page?x"}));
  EXPECT_FALSE(shell::check(acl, "cmd", "main", "main", {false, "http://127.0.0.1:5174/"}));
  EXPECT_FALSE(shell::check(acl, "cmd", "chat-1", "chat-1", {true, ""}));
  EXPECT_FALSE(shell::check(acl, "other", "main", "main", {true, ""}));
  acl.denied["cmd"] = {local};
  EXPECT_FALSE(shell::check(acl, "cmd", "main", "main", {true, ""}));
  EXPECT_EQ(shell::refusal_text("x_command"), "Command x_command not allowed by ACL");
}

}  // namespace
}  // namespace kelto
