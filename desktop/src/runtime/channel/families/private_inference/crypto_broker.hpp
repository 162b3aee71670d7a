#pragma once

// The private-inference crypto broker of a session.

#include <memory>
#include <string_view>

#include "kelto_core/json.hpp"
#include "kelto_core/result.hpp"

namespace kelto::runtime_control {

class CryptoBrokerHandle {
 public:
  virtual ~CryptoBrokerHandle() = default;
  virtual json::Value handoff() = 0;
  // Whether hosting goes on in the background once the window closes.
  virtual bool background_hosting() { return false; }
  virtual void stop_hosting() {}
  // Shuts the broker down and forgets its channels (the session's stop).
  virtual void shutdown() {}
};

class CryptoBrokerFactory {
 public:
  static constexpr std::string_view kUnavailable = "runtime_control_unavailable";
  virtual ~CryptoBrokerFactory() = default;
  virtual Result<std::unique_ptr<CryptoBrokerHandle>> start() = 0;
};

}  // namespace kelto::runtime_control
