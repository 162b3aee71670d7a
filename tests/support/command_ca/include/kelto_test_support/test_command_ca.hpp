#pragma once

// Certificate authorities made inside a test with real OpenSSL: a
// self-signed root that issues a leaf per host (for origin servers the
// proxy must verify, and for the command-network authority itself), and a
// command-network authority whose token injection is scripted by the test.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/terminal/network_inspection/command_inspection.hpp"
#include "runtime/terminal/network_inspection/command_network_ca.hpp"

struct ssl_ctx_st;

namespace kelto::test_support {

class TestRoot {
 public:
  explicit TestRoot(std::string_view common_name = "Kelto Test Root");
  TestRoot(const TestRoot&) = delete;
  TestRoot& operator=(const TestRoot&) = delete;
  ~TestRoot();

  [[nodiscard]] const std::string& certificate_pem() const noexcept { return pem_; }
  [[nodiscard]] const std::string& certificate_der() const noexcept { return der_; }
  // A new server context (the caller owns it) presenting a leaf for `host`
  // (a DNS name or an IP literal) signed by this root; it agrees on
  // "http/1.1" when the client offers it and on nothing else.
  [[nodiscard]] ssl_ctx_st* server_context(std::string_view host) const;

 private:
  struct Keys;
  std::unique_ptr<Keys> keys_;
  std::string pem_;
  std::string der_;
};

// The profile's command-network authority as a test scripts it. Injection
// replaces each scripted placeholder found in a header value by its token
// and answers the tokens written; a scripted error code answers instead.
class TestCommandNetworkCa final : public network_inspection::CommandNetworkCa {
  struct Passkey {};

 public:
  struct Token {
    std::string placeholder;
    std::string value;
    // Further byte strings reported as written (an encoded form).
    std::vector<std::string> also_written;
  };
  struct Call {
    std::string host;
    std::uint16_t port = 0;
    std::string method;
    std::string target;
  };

  [[nodiscard]] static std::shared_ptr<TestCommandNetworkCa> make(
      std::vector<network_inspection::TokenBinding> bindings = {});

  TestCommandNetworkCa(Passkey, std::unique_ptr<TestRoot> root,
                       std::shared_ptr<const network_inspection::SecretStoreSession> session,
                       std::vector<network_inspection::TokenBinding> bindings);

  void script_tokens(std::vector<Token> tokens);
  void script_inject_error(std::string code);
  void script_confirm_error(std::string code);
  void script_server_config_error(std::string code);
  // The secret-store session goes away: the authority is no longer usable.
  void end_session();
  [[nodiscard]] std::vector<Call> calls() const;
  [[nodiscard]] const TestRoot& root() const noexcept { return *root_; }

  [[nodiscard]] Result<network_inspection::SharedServerConfig> server_config(std::string_view host) const override;
  [[nodiscard]] Status confirm_current() const override;
  [[nodiscard]] Result<std::optional<network_inspection::InjectedSecrets>> inject_tokens(
      std::string_view host, std::uint16_t port, std::string_view method, std::string_view target,
      std::vector<network_proxy::Header>& headers) const override;

 private:
  std::unique_ptr<TestRoot> root_;
  std::shared_ptr<const network_inspection::SecretStoreSession> session_;
  mutable std::mutex mutex_;
  std::vector<Token> tokens_;
  std::optional<std::string> inject_error_;
  std::optional<std::string> confirm_error_;
  std::optional<std::string> server_config_error_;
  mutable std::vector<Call> calls_;
};

// A command's inspection set-up with `authority`, through the same
// preparation production uses, whose upstream trust is `roots` (the system
// domain of the trust settings) and the user's `bundle` when given.
[[nodiscard]] network_inspection::SharedCommandInspection test_inspection(
    std::shared_ptr<TestCommandNetworkCa> authority, const std::vector<const TestRoot*>& roots,
    const std::optional<child_ca::PublicCaBundleReference>& bundle = std::nullopt);

}  // namespace kelto::test_support
