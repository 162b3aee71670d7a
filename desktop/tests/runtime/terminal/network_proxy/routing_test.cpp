#include "runtime/terminal/network_proxy/routing.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelto::network_proxy {
namespace {

Routing routing(std::string_view text) {
  auto read = json::read_text<Routing>(text);
  EXPECT_TRUE(read.has_value()) << text;
  return read ? *read : Routing{};
}

TEST(Routing, ReadsObjectsAndPositionalArrays) {
  const struct {
    const char* text;
    bool read;
  } rows[] = {
      {R"({"mode":"direct"})", true},
      {R"({"mode":"system","environment":{"https":"http://p.example:3128"},"no_proxy":"localhost"})", true},
      {R"(["manual","http://p.example:3128","localhost"])", true},
      {R"(["unavailable",null,"",{},"network_proxy_config_invalid"])", true},
      {R"(["direct",null,"",{},null,null])", false},
      {R"([])", false},
      {R"({"proxy_url":"http://p.example:3128"})", false},
      {R"({"mode":"direct","mode":"direct"})", false},
      {R"({"mode":"direct","extra":1})", false},
      {R"({"mode":"direct","no_proxy":null})", false},
      {R"({"mode":1})", false},
  };
  for (const auto& row : rows) EXPECT_EQ(json::read_text<Routing>(row.text).has_value(), row.read) << row.text;
  auto positional = routing(R"(["manual","http://p.example:3128","localhost"])");
  EXPECT_EQ(positional.proxy_url, "http://p.example:3128");
  EXPECT_EQ(positional.no_proxy, "localhost");
}

TEST(Routing, CheckedRefusesWhatTheModeCannotUse) {
  const struct {
    const char* text;
    bool usable;
  } rows[] = {
      {R"({"mode":"direct"})", true},
      {R"({"mode":"direct","no_proxy":"localhost"})", false},
      {R"({"mode":"manual","proxy_url":"http://p.example:3128","no_proxy":"localhost,.example.com"})", true},
      {R"({"mode":"manual"})", false},
      {R"({"mode":"manual","proxy_url":"socks4://p.example:1080"})", false},
      {R"({"mode":"manual","proxy_url":"http://u:p@p.example:3128"})", false},
      {R"({"mode":"manual","proxy_url":"http://p.example:3128","environment":{"http":"http://q.example:1"}})",
       false},
      {R"({"mode":"manual","proxy_url":"http://p.example:3128","no_proxy":"bad piece"})", false},
      {R"({"mode":"system"})", true},
      {R"({"mode":"system","proxy_url":"http://p.example:3128"})", false},
      {R"({"mode":"system","environment":{"http":"http://p.example:3128","https":"http://p.example:3129"}})", true},
      {R"({"mode":"system","environment":{"ftp":"http://p.example:3128"}})", false},
      {R"({"mode":"system","environment":{"all":"http://p.example:1","http":"http://p.example:2",)"
       R"("https":"http://p.example:3","x":"http://p.example:4"}})",
       false},
      {R"({"mode":"system","environment":{"all":"http://p.example:3128/path"}})", false},
      {R"({"mode":"direct","reason_code":"network_proxy_config_invalid"})", false},
      {R"({"mode":"unavailable","reason_code":"network_proxy_config_invalid"})", true},
      {R"({"mode":"unavailable","reason_code":"network_proxy_credentials_forbidden"})", true},
      {R"({"mode":"unavailable","reason_code":"network_proxy_resolution_unavailable"})", false},
      {R"({"mode":"unavailable"})", false},
      {R"({"mode":"unavailable","reason_code":"network_proxy_config_invalid","no_proxy":"x"})", false},
      {R"({"mode":"Direct"})", false},
      {R"({"mode":"pac"})", false},
  };
  for (const auto& row : rows) {
    auto checked = routing(row.text).checked();
    EXPECT_EQ(checked.has_value(), row.usable) << row.text;
    if (!checked) {
      EXPECT_EQ(checked.error(), ProxyFailure::proxy_unavailable);
    }
  }
}

TEST(UpstreamRoute, BypassListsExemptOrRefuse) {
  const std::string many_empty(256, ',');  // 257 pieces
  const std::string many_fine(255, ',');   // 256 pieces
  const struct {
    std::string list;
    const char* host;
    std::uint16_t port;
    std::optional<bool> exempt;  // nothing: the list is refused
  } rows[] = {
      {"localhost, .example.com", "example.com", 443, true},
      {"localhost, .example.com", "a.example.com", 80, true},
      {"localhost, .example.com", "localhost", 80, true},
      {"localhost, .example.com", "notexample.com", 443, false},
      {"*.example.com", "a.example.com", 443, true},
      {"*.example.com", "a.b.example.com", 443, true},
      {"*.example.com", "example.com", 443, false},
      {"EXAMPLE.com", "example.com", 443, true},
      {"10.0.0.0/8", "10.1.2.3", 443, true},
      {"10.0.0.0/8", "10.example.com", 443, false},
      {"10.0.0.0/+8", "10.1.2.3", 443, true},
      {"10.0.0.0/0", "192.0.2.1", 443, true},
      {"10.0.0.0/0", "::1", 443, false},
      {"2001:db8::/32", "2001:db8:1::5", 443, true},
      {"10.0.0.0/33", "10.1.2.3", 443, std::nullopt},
      {"10.0.0.0/", "10.1.2.3", 443, std::nullopt},
      {"10.0.0.0/+", "10.1.2.3", 443, std::nullopt},
      {"10.0.0.0/-8", "10.1.2.3", 443, std::nullopt},
      {"example/8", "10.1.2.3", 443, std::nullopt},
      {"::1", "::1", 443, std::nullopt},
      {"[::1]:8080", "::1", 8080, true},
      {"[::1]:8080", "::1", 443, false},
      {"[::1]", "::1", 443, true},
      {"[::1]:", "::1", 443, true},
      {"[::1]x", "::1", 443, std::nullopt},
      {"[example.com]", "example.com", 443, std::nullopt},
      {"[::1", "::1", 443, std::nullopt},
      {"example.com:443", "example.com", 443, true},
      {"example.com:443", "example.com", 8443, false},
      {"example.com:", "example.com", 8443, true},
      {"example.com:+443", "example.com", 443, true},
      {"example.com:65536", "example.com", 443, std::nullopt},
      {"example.com:+", "example.com", 443, std::nullopt},
      {"192.0.2.1", "host.192.0.2.1", 443, true},
      {"*", "anything.example", 1, true},
      {"*,bad piece", "anything.example", 1, std::nullopt},
      {"ex#ample.com", "example.com", 443, std::nullopt},
      {"user@example.com", "example.com", 443, std::nullopt},
      {":443", "example.com", 443, std::nullopt},
      {"\u00a0example.com\u3000", "example.com", 443, true},
      {"b\u00fccher.example", "xn--bcher-kva.example", 443, false},
      {many_empty, "example.com", 443, std::nullopt},
      {many_fine, "example.com", 443, false},
      {std::string(16385, ' '), "example.com", 443, std::nullopt},
      {"", "example.com", 443, false},
  };
  for (const auto& row : rows) {
    auto answer = upstream_route::bypass(row.list, row.host, row.port);
    if (!row.exempt) {
      EXPECT_FALSE(answer.has_value()) << row.list.substr(0, 40);
    } else {
      ASSERT_TRUE(answer.has_value()) << row.list.substr(0, 40);
      EXPECT_EQ(*answer, *row.exempt) << row.list.substr(0, 40) << " / " << row.host;
    }
  }
}

// The system's answer, scripted, with the URLs it was asked about.
struct ScriptedSystem {
  system_proxy::Resolution answer = std::optional<std::string>();
  std::vector<std::string> asked;
  Routing::SystemResolver resolver() {
    return [this](std::string_view url, const std::atomic<bool>&) {
      asked.emplace_back(url);
      return answer;
    };
  }
};

std::string shown(const ProxyResult<std::optional<url::Url>>& selected) {
  if (!selected) return std::string(failure_code(selected.error()));
  if (!*selected) return "direct";
  auto& u = **selected;
  return u.scheme + "://" + u.host + (u.port ? ":" + std::to_string(*u.port) : "");
}

TEST(Routing, SelectsTheRouteForADestination) {
  const std::atomic<bool> cancel{false};
  const std::string unavailable(failure_code(ProxyFailure::proxy_unavailable));
  ScriptedSystem system;
  system.answer = std::optional<std::string>("http://sys.example:8080/");
  const struct {
    const char* routing;
    const char* url;
    std::string expected;
    bool asks_system;
  } rows[] = {
      {R"({"mode":"direct"})", "https://example.com/", "direct", false},
      {R"({"mode":"unavailable","reason_code":"network_proxy_config_invalid"})", "https://example.com/", unavailable,
       false},
      {R"({"mode":"manual","proxy_url":"http://p.example:3128"})", "https://example.com/", "http://p.example:3128",
       false},
      {R"({"mode":"manual","proxy_url":"http://p.example:3128","no_proxy":".example.com"})", "https://a.example.com/",
       "direct", false},
      {R"({"mode":"manual","proxy_url":"http://p.example:3128","no_proxy":"[::1]:8080"})", "http://[::1]:8080/",
       "direct", false},
      {R"({"mode":"manual","proxy_url":"http://p.example:3128","no_proxy":"example.com:443"})", "http://example.com/",
       "http://p.example:3128", false},
      {R"({"mode":"manual","proxy_url":"http://p.example:3128","no_proxy":"bad piece"})", "https://example.com/",
       unavailable, false},
      {R"({"mode":"manual","proxy_url":"http://p.example:3128"})", "ftp://example.com/", unavailable, false},
      {R"({"mode":"system","environment":{"https":"http://tls.example:1","http":"http://plain.example:2"}})",
       "https://example.com/", "http://tls.example:1", false},
      {R"({"mode":"system","environment":{"https":"http://tls.example:1","http":"http://plain.example:2"}})",
       "http://example.com/", "http://plain.example:2", false},
      {R"({"mode":"system","environment":{"all":"http://all.example:3","http":"http://plain.example:2"}})",
       "https://example.com/", "http://all.example:3", false},
      {R"({"mode":"system","environment":{"http":"http://plain.example:2"}})", "https://example.com/",
       "http://sys.example:8080", true},
      {R"({"mode":"system","no_proxy":"example.com"})", "https://example.com/", "direct", false},
  };
  for (const auto& row : rows) {
    system.asked.clear();
    EXPECT_EQ(shown(routing(row.routing).select(row.url, cancel, system.resolver())), row.expected) << row.routing;
    EXPECT_EQ(!system.asked.empty(), row.asks_system) << row.routing;
  }

  // The system's own outcomes: no proxy is direct, a failure refuses.
  auto system_mode = routing(R"({"mode":"system"})");
  system.answer = std::optional<std::string>();
  EXPECT_EQ(shown(system_mode.select("https://example.com/", cancel, system.resolver())), "direct");
  system.answer = std::unexpected(system_proxy::code::kProtocolUnsupported);
  EXPECT_EQ(shown(system_mode.select("https://example.com/", cancel, system.resolver())), unavailable);
}

}  // namespace
}  // namespace kelto::network_proxy
