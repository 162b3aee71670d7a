// The end-to-end network itself, before any proxy stands in it: curl, in a
// session of its own, straight to each origin and through each of the
// origins' proxies; names come from the bind-mounted hosts file only, and
// nothing beyond the veth pair is reachable.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kelto_netns/curl.hpp"
#include "kelto_netns/namespace.hpp"
#include "kelto_netns/network.hpp"
#include "kelto_platform/process.hpp"

namespace kelto::testing::netns {
namespace {

bool logged(const OriginNetwork& network, const std::string& line) {
  const auto lines = network.log();
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(NetnsHarness, CurlReachesEveryOriginDirectlyAndThroughTheOriginsProxies) {
  KELTO_TEST_IN_NETNS();
  std::string why;
  auto network = OriginNetwork::start({}, &why);
  ASSERT_TRUE(network) << why;
  const std::string root = network->root_certificate().string();

  const struct {
    const char* name;
    std::vector<std::string> args;
    const char* body;
    const char* log_line;
  } rows[] = {
      {"plain by name", {"http://origin.test/a"}, "origin http /a\n", "http GET /a host=origin.test"},
      {"plain by IPv4 literal", {"http://192.0.2.11/b"}, "origin http /b\n", "http GET /b host=192.0.2.11"},
      {"plain by IPv6 literal", {"http://[2001:db8::10]/c"}, "origin http /c\n", "http GET /c host=[2001:db8::10]"},
      {"plain by IPv6 name", {"http://origin6.test/d"}, "origin http /d\n", "http GET /d host=origin6.test"},
      {"TLS with the test root", {"--cacert", root, "https://tls.test/e"}, "origin https /e\n",
       "https GET /e host=tls.test"},
      {"TLS by address", {"--cacert", root, "https://192.0.2.10/f"}, "origin https /f\n",
       "https GET /f host=192.0.2.10"},
      {"forward through the HTTP proxy", {"-x", "http://proxy.test:3128", "http://origin.test/g"},
       "origin http /g\n", "proxy GET http://origin.test/g"},
      {"CONNECT through the HTTP proxy", {"-x", "http://proxy.test:3128", "--cacert", root, "https://tls.test/h"},
       "origin https /h\n", "proxy CONNECT tls.test:443"},
      {"SOCKS5 resolving here", {"--socks5", "proxy.test:1080", "http://origin.test/i"}, "origin http /i\n",
       "socks5 192.0.2.10 80"},
      {"SOCKS5 resolving at the proxy", {"--socks5-hostname", "proxy.test:1080", "http://other.test/j"},
       "origin http /j\n", "socks5 other.test 80"},
  };
  for (const auto& row : rows) {
    const auto result = curl(row.args);
    EXPECT_EQ(result.status, 0) << row.name << ": " << result.err;
    EXPECT_EQ(result.out, row.body) << row.name;
    EXPECT_TRUE(logged(*network, row.log_line)) << row.name << ": no \"" << row.log_line << "\" in the log";
  }

  // The test root is trusted only where it is named.
  EXPECT_EQ(curl({"https://tls.test/"}).status, 60);
  // A body of a given size arrives whole.
  EXPECT_EQ(curl({"-o", "/dev/null", "-w", "%{size_download}", "http://origin.test/bytes/300000"}).out, "300000");
  // Names outside the hosts file fail at once, and nothing beyond the pair is
  // routed anywhere.
  EXPECT_EQ(curl({"http://nowhere.test/"}).status, 6);
  EXPECT_EQ(curl({"--connect-timeout", "2", "http://198.51.100.1/"}).status, 7);
}

TEST(NetnsHarness, AHeldCurlLeadsItsSessionBeforeItConnects) {
  KELTO_TEST_IN_NETNS();
  std::string why;
  auto network = OriginNetwork::start({}, &why);
  ASSERT_TRUE(network) << why;
  SessionCurl held({"http://origin.test/held"}, /*held=*/true);
  ASSERT_TRUE(held.started());
  auto stat = platform::read_process_stat(held.pid());
  ASSERT_TRUE(stat.has_value());
  EXPECT_EQ(stat->session, held.pid());
  // Nothing has connected yet.
  EXPECT_FALSE(logged(*network, "http GET /held host=origin.test"));
  held.go();
  const auto result = held.finish();
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "origin http /held\n");
}

TEST(NetnsHarness, RefusesToBuildOutsideTheNamespaces) {
  if (inside()) GTEST_SKIP() << "only meaningful outside";
  std::string why;
  EXPECT_FALSE(OriginNetwork::start({}, &why));
  EXPECT_NE(why.find("inside"), std::string::npos);
}

}  // namespace
}  // namespace kelto::testing::netns
