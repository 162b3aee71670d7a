#pragma once

// The operating system's proof that the person at the computer owns it,
// behind one narrow port. Each evaluation gets a fresh context that is
// asked whether it can evaluate, then asked to evaluate with a reason text,
// and answers once through its reply; a context that is cancelled or timed
// out is invalidated, which closes the prompt. Time limits, single use and
// the scope of what was approved are the caller's, not the platform's.

#include <memory>
#include <string_view>

namespace kelto::platform {

class DeviceOwnerAuth {
 public:
  static constexpr std::string_view kUnavailable = "credential_device_auth_unavailable";

  // Where the platform sends its one answer: true only for a successful
  // authentication without an error. Releasing the reply without sending
  // tells the waiter that no answer will come.
  class Reply {
   public:
    virtual ~Reply() = default;
    virtual void send(bool approved) = 0;
  };

  class Context {
   public:
    virtual ~Context() = default;
    [[nodiscard]] virtual bool can_evaluate() = 0;
    // Shows the prompt with the reason text; the reply may be sent from any
    // thread, after this returns.
    virtual void evaluate(std::string_view reason, std::shared_ptr<Reply> reply) = 0;
    virtual void invalidate() = 0;
  };

  virtual ~DeviceOwnerAuth() = default;
  // A context for one evaluation; never reused.
  [[nodiscard]] virtual std::unique_ptr<Context> context() = 0;
};

// Linux has no device-owner prompt that the application may drive without
// a system policy installed by the administrator, a system bus and a
// running prompt agent, and taking the login password into this process
// is not a substitute: its contexts can never evaluate.
[[nodiscard]] std::shared_ptr<DeviceOwnerAuth> system_device_owner_auth();

}  // namespace kelto::platform
