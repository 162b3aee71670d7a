#pragma once

// The stand-in's in-memory state and its answers, free of any HTTP library:
// tokens with their policies, leases and per-token storage, response-wrapped
// grants, the versioned key-value mount, and the test hooks behind the root
// token (minting grants, changing a token's policies, faults for the next
// matching request, seeding keys and versions, the request log).

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kelto::standin {

struct Request {
  std::string method;
  std::string target;  // path and query as sent
  int version = 11;    // 10 or 11
  std::string token;   // X-Vault-Token, empty when absent
  std::string wrap_ttl;  // X-Vault-Wrap-TTL, empty when absent
  std::string body;
};

struct Response {
  // What happens on the connection besides a normal answer.
  enum class Delivery : std::uint8_t {
    answer,      // status and body
    silence,     // no answer: the connection stays open until the client goes
    close,       // closed at once without a byte, nothing applied
    reply_lost,  // applied, then the connection is reset without an answer
  };
  Delivery delivery = Delivery::answer;
  int status = 200;
  std::string body;  // JSON; empty for 204
};

class Store {
 public:
  explicit Store(std::string root_token);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store();

  Response handle(const Request& request);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelto::standin
