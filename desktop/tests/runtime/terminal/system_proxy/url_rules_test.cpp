#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/terminal/system_proxy/system_proxy.hpp"
#include "runtime/terminal/system_proxy/worker.hpp"

namespace kelto::system_proxy {
namespace {

// An answer written as the URL text on success, "direct", or the code.
template <class T>
std::string shown(const Outcome<T>& outcome) {
  if (!outcome) return std::string(outcome.error());
  if constexpr (std::is_same_v<T, std::optional<std::string>>) {
    return outcome->value_or("direct");
  } else if constexpr (std::is_same_v<T, Destination>) {
    return outcome->text;
  } else {
    return *outcome;
  }
}

TEST(SystemProxyDestination, NormalisesOrRefuses) {
  const std::string invalid(code::kConfigInvalid);
  const struct {
    std::string text;
    std::string expected;
  } rows[] = {
      {"wss://Example.COM:443/a/b?q=1#frag", "https://example.com/a/b?q=1"},
      {"ws://example.com:8080/socket", "http://example.com:8080/socket"},
      {"http://example.com", "http://example.com/"},
      {"https://[::FFFF:127.0.0.1]:8443/", "https://[::ffff:7f00:1]:8443/"},
      {"http://0x7f.1/", "http://127.0.0.1/"},
      {"ftp://example.com/", invalid},
      {"http://user@example.com/", invalid},
      {"http://:secret@example.com/", invalid},
      {"http://example.com/a b", invalid},
      {"http://example.com/\n", invalid},
      {"http://example.com/\u00a0", invalid},
      {"http://example.com/\u0085", invalid},
      {"http://example.com:0/", invalid},
      {"mailto:someone@example.com", invalid},
      {"", invalid},
      {"http://example.com/" + std::string(8192, 'a'), invalid},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(shown(destination(row.text)), row.expected) << row.text;
  }
  // The limit counts the whole text: 8192 bytes pass.
  std::string longest = "http://example.com/";
  longest.append(8192 - longest.size(), 'a');
  EXPECT_TRUE(destination(longest).has_value());
}

TEST(SystemProxyUrl, SerialisesOrRefuses) {
  const struct {
    std::string text;
    std::string_view expected;
  } rows[] = {
      {"socks5h://127.0.0.1:1080", "socks5h://127.0.0.1:1080"},
      {"http://proxy.example:3128", "http://proxy.example:3128/"},
      {"http://proxy.example:80/", "http://proxy.example/"},
      {"https://[2001:DB8::1]:8443/", "https://[2001:db8::1]:8443/"},
      // Credentials are refused before the scheme is looked at.
      {"socks4://user:pw@proxy.example:1080", code::kCredentialsForbidden},
      {"http://user@proxy.example:3128", code::kCredentialsForbidden},
      {"socks4://proxy.example:1080", code::kProtocolUnsupported},
      {"ftp://proxy.example/", code::kProtocolUnsupported},
      {"http://proxy.example:3128/path", code::kConfigInvalid},
      {"http://proxy.example:3128/?q", code::kConfigInvalid},
      {"http://proxy.example:3128/#f", code::kConfigInvalid},
      {"http://proxy.example:0", code::kConfigInvalid},
      {"socks5://", code::kConfigInvalid},
      {"http://proxy example", code::kConfigInvalid},
      {"not a url", code::kConfigInvalid},
  };
  for (const auto& row : rows) EXPECT_EQ(shown(proxy_url(row.text)), row.expected) << row.text;
}

TEST(SystemProxyFirstEntry, OnlyTheFirstEntryCounts) {
  using List = std::vector<std::string>;
  const struct {
    const char* name;
    List list;
    std::string_view expected;
  } rows[] = {
      {"direct", {"direct://"}, "direct"},
      {"http", {"http://proxy.example:3128"}, "http://proxy.example:3128/"},
      {"https is asked as http", {"https://proxy.example:8443"}, "http://proxy.example:8443/"},
      {"bare IPv6 host is bracketed", {"http://2001:db8::1:3128"}, "http://[2001:db8::1]:3128/"},
      {"bracketed IPv6 host", {"http://[::1]:3128"}, "http://[::1]:3128/"},
      {"socks first, http later", {"socks5://proxy.example:1080", "http://proxy.example:3128"},
       code::kProtocolUnsupported},
      {"socks4", {"socks4://proxy.example:1080"}, code::kProtocolUnsupported},
      {"credentials", {"http://user:pw@proxy.example:3128"}, code::kCredentialsForbidden},
      {"no port", {"http://proxy.example"}, code::kConfigInvalid},
      {"port 0", {"http://proxy.example:0"}, code::kConfigInvalid},
      {"port above 65535", {"http://proxy.example:65536"}, code::kConfigInvalid},
      {"auto-configuration again", {"pac+http://wpad.example/proxy.pac"}, code::kConfigInvalid},
      {"not an entry", {"proxy.example:3128"}, code::kConfigInvalid},
      {"unknown type", {"ftp://proxy.example:21"}, code::kProtocolUnsupported},
      {"empty list", {}, code::kUnavailable},
  };
  for (const auto& row : rows) EXPECT_EQ(shown(first_entry(row.list)), row.expected) << row.name;
}

TEST(SystemProxyReply, OnlyTrustedAnswersPass) {
  const struct {
    const char* name;
    std::string bytes;
    std::string_view expected;
  } rows[] = {
      {"direct", R"({"version":1,"proxy_url":null,"reason_code":"network_proxy_resolved"})", "direct"},
      {"missing proxy_url is direct", R"({"version":1,"reason_code":"network_proxy_resolved"})", "direct"},
      {"proxy", R"({"version":1,"proxy_url":"http://p.example:3128","reason_code":"network_proxy_resolved"})",
       "http://p.example:3128/"},
      {"trailing white space", " {\"version\":1,\"reason_code\":\"network_proxy_resolved\"}\r\n\t ", "direct"},
      {"proxy that fails its rule",
       R"({"version":1,"proxy_url":"socks4://p.example:1","reason_code":"network_proxy_resolved"})",
       code::kProtocolUnsupported},
      {"passed-through failure", R"({"version":1,"proxy_url":null,"reason_code":"network_proxy_protocol_unsupported"})",
       code::kProtocolUnsupported},
      {"credentials failure", R"({"version":1,"reason_code":"network_proxy_credentials_forbidden"})",
       code::kCredentialsForbidden},
      {"unknown failure", R"({"version":1,"proxy_url":null,"reason_code":"terminal_request_invalid"})",
       code::kUnavailable},
      {"failure with a proxy",
       R"({"version":1,"proxy_url":"http://p.example:3128","reason_code":"network_proxy_config_invalid"})",
       code::kUnavailable},
      {"version 2", R"({"version":2,"proxy_url":null,"reason_code":"network_proxy_resolved"})", code::kUnavailable},
      {"version 256", R"({"version":256,"reason_code":"network_proxy_resolved"})", code::kUnavailable},
      {"unknown member", R"({"version":1,"reason_code":"network_proxy_resolved","extra":1})", code::kUnavailable},
      {"repeated member", R"({"version":1,"version":1,"reason_code":"network_proxy_resolved"})", code::kUnavailable},
      {"no reason", R"({"version":1,"proxy_url":null})", code::kUnavailable},
      {"trailing bytes", R"({"version":1,"reason_code":"network_proxy_resolved"}x)", code::kUnavailable},
      {"empty", "", code::kUnavailable},
  };
  for (const auto& row : rows) EXPECT_EQ(shown(worker::decode_reply(row.bytes)), row.expected) << row.name;
}

}  // namespace
}  // namespace kelto::system_proxy
