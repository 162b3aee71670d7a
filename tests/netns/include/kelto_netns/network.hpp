#pragma once

// The end-to-end network, built inside the namespaces of namespace.hpp:
//
//   this namespace (the proxy, curl)        the origins' namespace
//   lo 127.0.0.1                            lo
//   e2e0 192.0.2.1, 2001:db8::1   <veth>    e2e1 192.0.2.10, 192.0.2.11,
//        (10.0.0.2)                              2001:db8::10, 2001:db8::11
//                                                (10.0.0.1)
//
// Only documentation addresses, and nothing routes beyond the pair. The
// origins' namespace runs kelto-netns-origin on every one of its addresses:
// plain HTTP on 80, HTTPS on 443 (a leaf of a test root made for this run,
// naming the hosts below and the origins' addresses), an HTTP proxy on 3128
// and a SOCKS5 proxy on 1080. A hosts file of its own is bind-mounted over
// /etc/hosts (and a resolver file naming only the loopback over
// /etc/resolv.conf, so a name the hosts file lacks fails at once).

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kelto_test_support/temp_dir.hpp"

namespace kelto::testing::netns {

inline constexpr std::string_view kNearV4 = "192.0.2.1";
inline constexpr std::string_view kNearV6 = "2001:db8::1";
inline constexpr std::string_view kOriginV4 = "192.0.2.10";
inline constexpr std::string_view kOtherV4 = "192.0.2.11";
inline constexpr std::string_view kOriginV6 = "2001:db8::10";
inline constexpr std::string_view kOtherV6 = "2001:db8::11";
// With NetworkOptions::private_subnet: a private address of the origins (and
// 10.0.0.2 on this side), for refusals that must provably send nothing.
inline constexpr std::string_view kPrivateV4 = "10.0.0.1";

// Names of the hosts file: origin.test and tls.test are 192.0.2.10,
// other.test and proxy.test 192.0.2.11, origin6.test 2001:db8::10.
inline constexpr std::string_view kOriginHost = "origin.test";
inline constexpr std::string_view kTlsHost = "tls.test";
inline constexpr std::string_view kOtherHost = "other.test";
inline constexpr std::string_view kProxyHost = "proxy.test";
inline constexpr std::string_view kOrigin6Host = "origin6.test";

inline constexpr int kHttpPort = 80;
inline constexpr int kHttpsPort = 443;
inline constexpr int kHttpProxyPort = 3128;
inline constexpr int kSocksPort = 1080;

struct NetworkOptions {
  // More lines for the hosts file ("address name").
  std::vector<std::string> extra_hosts;
  // Also serve the origins at 10.0.0.1 (kPrivateV4), reachable from here.
  bool private_subnet = false;
};

// Whether a TCP connection to address:port (an IP literal) is accepted
// within `timeout`; tried at least once.
[[nodiscard]] bool accepts(std::string_view address, int port, std::chrono::milliseconds timeout);

class OriginNetwork {
 public:
  // Builds the network; the process must be inside the namespaces. Nothing
  // (with the step that failed in `why`) when a step fails.
  [[nodiscard]] static std::unique_ptr<OriginNetwork> start(const NetworkOptions& options = {},
                                                            std::string* why = nullptr);
  OriginNetwork(const OriginNetwork&) = delete;
  OriginNetwork& operator=(const OriginNetwork&) = delete;
  // Kills the origins (their namespace goes with them) and takes the bind
  // mounts back.
  ~OriginNetwork();

  [[nodiscard]] const std::filesystem::path& dir() const { return dir_.path(); }
  // The test root that issued the HTTPS origin's leaf, as a PEM file, and the
  // SHA-256 of that file's bytes (a user-selected CA bundle names both).
  [[nodiscard]] std::filesystem::path root_certificate() const { return dir_ / "root.pem"; }
  [[nodiscard]] std::string root_sha256() const;
  // One line per origin request or proxied connection, in arrival order:
  // "http GET /path host=...", "https ...", "proxy CONNECT host:port",
  // "proxy GET http://...", "socks5 host port".
  [[nodiscard]] std::vector<std::string> log() const;

 private:
  OriginNetwork() = default;
  bool build(const NetworkOptions& options, std::string& why);

  TempDir dir_;
  int origin_pid_ = -1;
  std::vector<std::string> mounted_;
};

}  // namespace kelto::testing::netns
