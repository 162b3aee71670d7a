#include "runtime/channel/families/credential_management/entry/entry.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "runtime/channel/families/credential_management/entry/routes.hpp"
#include "runtime/channel/families/credential_management/responses.hpp"
#include "runtime/credentials/broker/credential_broker.hpp"

namespace kelto::runtime_control::management {

namespace {

// Fixed by the actions themselves, not by how long they run: "revoke" and
// "execute_sign_in", for instance, are not among them.
constexpr std::array<std::string_view, 26> kRegistered = {
    "command_network_prepare",
    "command_network_delete",
    "delete_accounts",
    "browser_dismiss",
    "browser_offer",
    "browser_decision",
    "browser_use",
    "contact_delete",
    "contact_browser_probe",
    "contact_browser_fill",
    "structured_autofill_delete",
    "payment_browser_probe",
    "payment_browser_fill",
    "password_import_confirm",
    "password_import_cancel",
    "bind_imported",
    "prepare_protected_action",
    "delete",
    "mobile_delete_execute",
    "mobile_contact_delete_execute",
    "mobile_structured_delete_execute",
    "request_password_change",
    "enable_password_changes",
    "recover_password_change",
    "prepare_browser_reset",
    "purge_profile",
};

// The whole line or nothing; a peer that went away must not end the
// process with SIGPIPE.
bool write_admission(int fd) {
  std::string_view rest = kAdmittedLine;
  while (!rest.empty()) {
    ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == ENOTSOCK) n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

class AdmissionHandle {
 public:
  explicit AdmissionHandle(int fd) noexcept : fd_(fd) {}
  AdmissionHandle(const AdmissionHandle&) = delete;
  AdmissionHandle& operator=(const AdmissionHandle&) = delete;
  ~AdmissionHandle() { close(); }
  // No handle: nothing to write, which is not a failure.
  bool admit() {
    if (fd_ < 0) return true;
    const bool written = write_admission(fd_);
    close();
    return written;
  }
  void close() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

class ManagementEntry final : public CredentialManagementService {
 public:
  explicit ManagementEntry(EntryContext context) : context_(std::move(context)) {}

  WireResponse credential_management(payload::CredentialManagement request, std::shared_ptr<std::atomic<bool>> cancelled,
                                     int admission_fd) override {
    if (!cancelled) cancelled = std::make_shared<std::atomic<bool>>(false);
    auto outcome = manage(context_, std::move(request.request), cancelled, admission_fd);
    if (!outcome) return WireResponse::rejected(outcome.error().code());
    return WireResponse::of(CredentialManagementResponse{std::move(*outcome)});
  }

 private:
  EntryContext context_;
};

}  // namespace

bool registered_action(std::string_view action) noexcept {
  return std::ranges::find(kRegistered, action) != kRegistered.end();
}

Outcome manage(EntryContext& context, Request request, const Lifetime& lifetime, int admission_fd) {
  AdmissionHandle admission(admission_fd);
  if (!context.broker) return fail("credential_owner_unavailable");
  if (registered_action(action_of(request))) {
    KELTO_TRY_STATUS(context.broker->register_management_request(lifetime));
  }
  if (lifetime->load(std::memory_order_acquire)) return fail("credential_entry_cancelled");
  if (!admission.admit()) return fail("credential_entry_cancelled");
  return std::visit([&](auto& action) { return run(context, action, lifetime); }, request);
}

std::shared_ptr<CredentialManagementService> make_management_entry(EntryContext context) {
  return std::make_shared<ManagementEntry>(std::move(context));
}

}  // namespace kelto::runtime_control::management
