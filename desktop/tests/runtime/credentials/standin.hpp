#pragma once

// The stand-in secret store as a real child process for the credentials
// tests: started on an OS-chosen loopback port with a root token in a 0600
// file, driven through its hooks with the desktop's own client.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kelto_core/json.hpp"
#include "kelto_test_support/child.hpp"
#include "kelto_test_support/scripted_peer.hpp"
#include "kelto_test_support/temp_dir.hpp"
#include "runtime/credentials/vault/vault_session.hpp"

namespace kelto::credentials::testing {

struct LoggedRequest {
  std::string method;
  std::string path;
  std::string body;
};

class StandIn {
 public:
  StandIn();
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;
  ~StandIn();

  [[nodiscard]] std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:N/"
  [[nodiscard]] std::string endpoint() const;
  [[nodiscard]] const std::string& root_token() const { return root_token_; }
  [[nodiscard]] vault::LocalVault client() const;
  [[nodiscard]] std::string err() const { return child_->err(); }

  struct Minted {
    std::string wrapping_token;
    std::string accessor;
  };
  // A wrapped grant; `overrides` is a JSON object of the grant hook's
  // members (policies, lease_duration, period, creation_ttl, ...).
  Minted mint(std::string_view overrides = "{}");
  // A session unwrapped from a default grant; throws when that fails.
  vault::VaultSession open_session(const vault::SessionOptions& options = {});

  // The next request with this method and path gets the fault (a JSON
  // object of the fault hook's members besides method and path).
  void fault(std::string_view method, std::string_view path, std::string_view fault);
  void seed(std::string_view body);
  void set_token(std::string_view body);
  std::vector<LoggedRequest> requests();
  std::vector<LoggedRequest> requests_to(std::string_view path_part);
  void clear_requests();
  std::vector<std::string> live_accessors();

 private:
  json::Value hook(std::string_view method, std::string_view name, std::string_view body);

  kelto::testing::TempDir dir_;
  std::string root_token_;
  std::unique_ptr<kelto::testing::Child> child_;
  std::uint16_t port_ = 0;
};

// A session whose store is a scripted raw peer: the peer first answers the
// three requests of the hand-over with a valid grant.
vault::VaultSession peer_session(kelto::testing::ScriptedPeer& peer, const vault::SessionOptions& options = {});

}  // namespace kelto::credentials::testing
