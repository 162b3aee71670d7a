#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelto_computer_use_contract/launch_url.hpp"

namespace kelto::computer_use::launch {
namespace {

// Each URL with the text the person confirming it sees; an empty display
// means refused.
TEST(LaunchUrl, AcceptsPublicWebAddressesAndShowsTheirReducedForm) {
  struct Case {
    std::string url;
    std::string display;
  };
  const Case cases[] = {
      {"https://example.com/docs/page?q=1&r=2", "https://example.com/docs/page"},
      {"HTTPS://Example.COM", "https://example.com/"},
      {"http://203.0.113.7:8080/x", "http://203.0.113.7:8080/x"},
      {"http://203.0.113.7:80/x", "http://203.0.113.7/x"},
      {"https://203.0.113.7:80/", "https://203.0.113.7:80/"},
      {"https://example.com/a%20b", "https://example.com/a%20b"},
      {"https://example.com/caf%C3%A9", "https://example.com/caf%C3%A9"},
      {"https://b\xC3\xBC" "cher.de/", "https://xn--bcher-kva.de/"},
      {"https://localhost.example.com/", "https://localhost.example.com/"},
      {"https://locals/", "https://locals/"},
      {"https://example.com./", "https://example.com./"},
      {"https://example.com/?", "https://example.com/"},
      {"https://example.com/a/../b/./c", "https://example.com/b/c"},
      {"https:example.com", "https://example.com/"},
      {"https://[2001:DB8:0:0:1:0:0:1]/", "https://[2001:db8::1:0:0:1]/"},
      {"https://[2606:4700::1111]:8443/", "https://[2606:4700::1111]:8443/"},
      {"https://240.0.0.1/", "https://240.0.0.1/"},
      {"https://172.32.0.1/", "https://172.32.0.1/"},
      // An IPv6 host that carries a public IPv4 address is accepted.
      {"https://[::ffff:8.8.8.8]/", "https://[::ffff:808:808]/"},
      {"https://[64:ff9b::8.8.8.8]/", "https://[64:ff9b::808:808]/"},
      // White space and controls, raw or escaped.
      {" https://example.com/", ""},
      {"https://example.com/ ", ""},
      {"https://example.com/a b", ""},
      {"https://example.com/a\tb", ""},
      {"https://example.com/\xC2\xA0", ""},
      {"https://example.com/\xE3\x80\x80", ""},
      {"https://example.com/\xC2\x85", ""},
      {"https://example.com/%0a", ""},
      {"https://example.com/%0A", ""},
      {"https://example.com/%7F", ""},
      {"https://example.com/\xFF", ""},
      // Escapes must be complete; the pass is single.
      {"https://example.com/%zz", ""},
      {"https://example.com/%4", ""},
      {"https://example.com/%", ""},
      {"https://example.com/%250a", "https://example.com/%250a"},
      // Backslash, even where the URL Standard reads it as a slash.
      {"https://example.com\\path", ""},
      {"https://example.com/%5C", "https://example.com/%5C"},
      // Debugging and automation switches, in any case or escaped.
      {"https://example.com/?--Remote-Debugging=9222", ""},
      {"https://example.com/remote%2Ddebugging%2Dport", ""},
      {"https://example.com/?x=REMOTE-ALLOW-ORIGINS", ""},
      {"https://example.com/webkit-inspector", ""},
      {"https://example.com/?kelto-webview-automation", ""},
      {"https://example.com/devtools-listen", ""},
      {"https://chrome-devtools.example/", ""},
      {"https://example.com/remote-debugging-pipe", ""},
      // Credentials, fragments, other schemes.
      {"https://user@example.com/", ""},
      {"https://user:pw@example.com/", ""},
      {"https://:pw@example.com/", ""},
      {"https://example.com/#top", ""},
      {"https://example.com/#", ""},
      {"ftp://example.com/", ""},
      {"file:///etc/passwd", ""},
      {"javascript:alert(1)", ""},
      {"ws://example.com/", ""},
      {"example.com", ""},
      {"", ""},
      // This machine and the local network.
      {"http://localhost/", ""},
      {"http://localhost./", ""},
      {"http://LOCALHOST/", ""},
      {"http://local/", ""},
      {"http://printer.local/", ""},
      {"http://app.localhost:3000/", ""},
      {"http://printer.local../", ""},
      {"http://10.1.2.3/", ""},
      {"http://0.0.0.0/", ""},
      {"http://255.255.255.255/", ""},
      {"http://127.1/", ""},
      {"http://2130706433/", ""},
      {"http://0x7f.0.0.1/", ""},
      {"http://0177.0.0.1/", ""},
      {"http://169.254.169.254/", ""},
      {"http://172.16.0.1/", ""},
      {"http://172.31.255.255/", ""},
      {"http://192.168.1.1/", ""},
      {"http://224.0.0.1/", ""},
      {"http://239.255.255.255/", ""},
      {"http://[::1]/", ""},
      {"http://[::]/", ""},
      {"http://[fe80::1]/", ""},
      {"http://[febf::1]/", ""},
      {"http://[fc00::1]/", ""},
      {"http://[fd12:3456::1]/", ""},
      {"http://[ff02::1]/", ""},
      // IPv6 forms of local IPv4 addresses: mapped, compatible, NAT64.
      {"http://[::ffff:127.0.0.1]/", ""},
      {"http://[::ffff:10.0.0.1]/", ""},
      {"http://[::ffff:7f00:1]/", ""},
      {"http://[0:0:0:0:0:ffff:192.168.0.1]/", ""},
      {"http://[::127.0.0.1]/", ""},
      {"http://[::a9fe:a9fe]/", ""},
      {"http://[64:ff9b::127.0.0.1]/", ""},
      {"http://[64:ff9b::c0a8:101]/", ""},
      {"http://[::ffff:255.255.255.255]/", ""},
      // Host syntax the URL Standard itself refuses.
      {"https://exa%20mple.com/", ""},
      {"https://a^b.com/", ""},
      {"https://1.2.3.256/", ""},
      {"https://[::1/", ""},
      {"https://example.com:65536/", ""},
      {"https://\xE2\x98\x83.net/", ""},
  };
  for (const auto& c : cases) {
    auto display = app_launch_url_presentation(c.url);
    auto parsed = parse_app_launch_url(c.url);
    if (c.display.empty()) {
      EXPECT_FALSE(display) << c.url << " shown as " << display.value_or("");
      ASSERT_FALSE(parsed) << c.url;
      EXPECT_EQ(parsed.error().code(), "computer_request_invalid");
    } else {
      EXPECT_TRUE(parsed) << c.url;
      EXPECT_EQ(display.value_or("(refused)"), c.display) << c.url;
    }
  }
}

TEST(LaunchUrl, RequestListLimits) {
  // A valid URL of exactly `n` bytes.
  const auto sized = [](std::size_t n) {
    std::string url = "https://example.com/";
    url.append(n - url.size(), 'a');
    return url;
  };
  struct Case {
    const char* name;
    std::vector<std::string> urls;
    bool accepted;
  };
  const Case cases[] = {
      {"none", {}, true},
      {"four", {sized(30), sized(30), sized(30), sized(30)}, true},
      {"five", {sized(30), sized(30), sized(30), sized(30), sized(30)}, false},
      {"one empty", {sized(30), ""}, false},
      {"2048 bytes", {sized(2048)}, true},
      {"2049 bytes", {sized(2049)}, false},
      {"4096 together", {sized(2048), sized(2048)}, true},
      {"4500 together", {sized(1500), sized(1500), sized(1500)}, false},
      {"one refused", {sized(30), "http://localhost/"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validate_app_launch_urls(c.urls).has_value(), c.accepted) << c.name;
  }
}

TEST(LaunchUrl, ExternalAddressTakesOnlyAddresses) {
  url::Host domain;
  domain.domain = "example.com";
  EXPECT_FALSE(validate_external_ip(domain));
  auto host = url::parse_host("8.8.8.8");
  ASSERT_TRUE(host);
  EXPECT_TRUE(validate_external_ip(*host));
}

}  // namespace
}  // namespace kelto::computer_use::launch
