#pragma once

// The one entry of a family: it serves the admitted operations of its rows.
// The dispatcher reaches it through the handler registry (family_handlers.hpp)
// and knows nothing else of the family.

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kelto_core/secret.hpp"
#include "kelto_core/unique_fd.hpp"
#include "runtime/channel/protocol/wire_request.hpp"
#include "runtime/channel/protocol/wire_response.hpp"

namespace kelto::runtime_control {

// What the connection hands a handler beside the operation, as the row's
// needs and gate columns ask.
struct RequestContext {
  // peer_socket and credential_watch: a duplicate of the connection.
  UniqueFd socket_duplicate;
  // credential_watch: set when the connection's peer goes away, the session
  // stops or the watch's limit passes.
  std::shared_ptr<std::atomic<bool>> cancelled;
  // self_admitted: the credentials as the request presented them, for the
  // family's own check (admitted requests have theirs wiped before).
  std::string claimed_session_id;
  SecretString presented_token;
};

class FamilyHandler {
 public:
  virtual ~FamilyHandler() = default;
  // Serves one operation of the family that admission let through.
  [[nodiscard]] virtual WireResponse serve(WireOperation operation, RequestContext context) = 0;
  // A live_first row: the answer without the listener's dispatch lock, or
  // nothing (the operation is then served under the lock).
  [[nodiscard]] virtual std::optional<WireResponse> serve_live(const WireOperation& operation) = 0;
  // An export row of this family: whether the request stays admitted while
  // the session's shutdown export runs.
  [[nodiscard]] virtual bool admitted_during_shutdown_export(const WireRequest& request) = 0;
};

// A family served by one dispatch function over its context, none of whose
// operations is answered live or admitted during the shutdown export.
template <class Context, WireResponse (*Dispatch)(const Context&, WireOperation)>
class DispatchingFamily final : public FamilyHandler {
 public:
  explicit DispatchingFamily(Context context) : context_(std::move(context)) {}
  WireResponse serve(WireOperation operation, RequestContext) override {
    return Dispatch(context_, std::move(operation));
  }
  std::optional<WireResponse> serve_live(const WireOperation&) override { return std::nullopt; }
  bool admitted_during_shutdown_export(const WireRequest&) override { return false; }

 private:
  Context context_;
};

// A family whose subsystem is not wired: every operation is refused with one
// reason code. It counts as a registered handler.
class UnavailableFamily final : public FamilyHandler {
 public:
  explicit UnavailableFamily(std::string reason_code) : reason_code_(std::move(reason_code)) {}
  WireResponse serve(WireOperation, RequestContext) override { return WireResponse::rejected(reason_code_); }
  std::optional<WireResponse> serve_live(const WireOperation&) override { return std::nullopt; }
  bool admitted_during_shutdown_export(const WireRequest&) override { return false; }

 private:
  std::string reason_code_;
};

[[nodiscard]] inline std::shared_ptr<FamilyHandler> unavailable_family(std::string_view reason_code) {
  return std::make_shared<UnavailableFamily>(std::string(reason_code));
}

}  // namespace kelto::runtime_control
