#pragma once

// The credential-management entry: runs one management request with the
// connection's cancelled flag and the descriptor for its admission line.

#include <atomic>
#include <memory>
#include <string_view>

#include "runtime/channel/protocol/wire_response.hpp"

namespace kelto::runtime_control {

// Declared in requests.hpp, which only the code that reads or serves a
// request includes.
namespace payload {
struct CredentialManagement;
}

class CredentialManagementService {
 public:
  static constexpr std::string_view kUnavailable = "credential_owner_unavailable";
  virtual ~CredentialManagementService() = default;
  virtual WireResponse credential_management(payload::CredentialManagement request,
                                             std::shared_ptr<std::atomic<bool>> cancelled,
                                             int admission_fd) = 0;
};

}  // namespace kelto::runtime_control
