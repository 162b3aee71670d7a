#pragma once

// How the broker keeps credential entry off the screen: the session's
// computer-use side hands it a coordinator, and before any secret is shown
// or typed the broker asks that coordinator for a protection that holds
// captures back for as long as the protection lives.

#include <memory>
#include <string_view>

#include "kelto_core/result.hpp"

namespace kelto::credentials {

// Alive while credential entry must stay out of every capture.
class CaptureProtection {
 public:
  virtual ~CaptureProtection() = default;
};

class CredentialCaptureCoordinator {
 public:
  static constexpr std::string_view kUnavailable = "credential_capture_unavailable";
  virtual ~CredentialCaptureCoordinator() = default;
  [[nodiscard]] virtual Result<std::unique_ptr<CaptureProtection>> protect() = 0;
};

}  // namespace kelto::credentials
