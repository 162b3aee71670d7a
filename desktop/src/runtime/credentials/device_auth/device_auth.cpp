#include "runtime/credentials/device_auth/device_auth.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "runtime/credentials/types/identifiers.hpp"
#include "runtime/credentials/enrollment/text_rules.hpp"
#include "runtime/credentials/run_cancellation/run_authority.hpp"

namespace kelto::credentials {

namespace {

// The one-slot channel between the platform's reply and the waiting
// caller. The first answer counts; a reply released unsent closes it.
struct ReplyChannel {
  std::mutex mutex;
  std::condition_variable ready;
  std::optional<bool> answer;
  bool closed = false;
};

class ChannelReply final : public platform::DeviceOwnerAuth::Reply {
 public:
  explicit ChannelReply(std::shared_ptr<ReplyChannel> channel) : channel_(std::move(channel)) {}
  ChannelReply(const ChannelReply&) = delete;
  ChannelReply& operator=(const ChannelReply&) = delete;
  ~ChannelReply() override {
    {
      std::lock_guard lock(channel_->mutex);
      channel_->closed = true;
    }
    channel_->ready.notify_all();
  }

  void send(bool approved) override {
    {
      std::lock_guard lock(channel_->mutex);
      if (!channel_->answer && !channel_->closed) channel_->answer = approved;
    }
    channel_->ready.notify_all();
  }

 private:
  std::shared_ptr<ReplyChannel> channel_;
};

using run_cancellation::is_set;

}  // namespace

std::string_view device_action_phrase(DeviceAction action) noexcept {
  return action == DeviceAction::copy_password ? "copy the saved password for" : "reveal the saved password for";
}

Result<DeviceActionRequest> DeviceActionRequest::make(CredentialOwner owner, std::string account_ref,
                                                      std::uint64_t version, DeviceAction action,
                                                      std::string label) {
  if (auto valid = owner.validate(); !valid) return fail(valid.error());
  if (!valid_reference(account_ref) || version == 0) return fail("credential_device_auth_scope_invalid");
  if (blank_text(label) || label.size() > kMaxLabelBytes || unsafe_credential_presentation(label)) {
    return fail("credential_device_auth_label_invalid");
  }
  DeviceActionRequest request;
  request.owner_ = std::move(owner);
  request.account_ref_ = std::move(account_ref);
  request.label_ = std::move(label);
  request.version_ = version;
  request.action_ = action;
  return request;
}

bool DeviceActionRequest::same_scope(const DeviceActionRequest& other) const noexcept {
  return owner_ == other.owner_ && account_ref_ == other.account_ref_ && version_ == other.version_ &&
         action_ == other.action_;
}

Status DeviceActionAuthorization::consume(DeviceActionAuthorization authorization,
                                          const DeviceActionRequest& acting_on, Clock::time_point now) {
  if (is_set(authorization.cancelled_)) return fail("credential_device_auth_cancelled");
  if (now >= authorization.expires_at_) return fail("credential_device_auth_expired");
  if (!authorization.request_.same_scope(acting_on)) return fail("credential_device_auth_scope_mismatch");
  return ok();
}

DeviceAuthenticator::DeviceAuthenticator(std::shared_ptr<platform::DeviceOwnerAuth> platform,
                                         std::function<bool()> on_main_thread, device_auth::Limits limits)
    : platform_(std::move(platform)), on_main_thread_(std::move(on_main_thread)), limits_(limits) {}

Result<DeviceActionAuthorization> DeviceAuthenticator::authenticate(DeviceActionRequest request,
                                                                    DeviceAuthCancel cancelled) const {
  using Clock = DeviceActionAuthorization::Clock;
  if (is_set(cancelled)) return fail("credential_device_auth_cancelled");
  if (on_main_thread_ && on_main_thread_()) return fail("credential_device_auth_worker_required");
  if (is_set(cancelled)) return fail("credential_device_auth_cancelled");
  if (!platform_) return fail(platform::DeviceOwnerAuth::kUnavailable);

  auto context = platform_->context();
  if (!context || !context->can_evaluate()) return fail(platform::DeviceOwnerAuth::kUnavailable);

  auto channel = std::make_shared<ReplyChannel>();
  std::string reason(device_action_phrase(request.action()));
  reason += ' ';
  reason += request.label();
  context->evaluate(reason, std::make_shared<ChannelReply>(channel));

  const auto deadline = Clock::now() + limits_.prompt;
  for (;;) {
    if (is_set(cancelled)) {
      context->invalidate();
      return fail("credential_device_auth_cancelled");
    }
    auto now = Clock::now();
    if (now >= deadline) {
      context->invalidate();
      return fail("credential_device_auth_timeout");
    }
    std::unique_lock lock(channel->mutex);
    channel->ready.wait_for(lock, std::min<Clock::duration>(deadline - now, limits_.poll),
                            [&] { return channel->answer.has_value() || channel->closed; });
    if (channel->answer) {
      if (!*channel->answer) return fail("credential_device_auth_failed");
      break;
    }
    if (channel->closed) return fail(platform::DeviceOwnerAuth::kUnavailable);
  }
  context.reset();

  if (is_set(cancelled)) return fail("credential_device_auth_cancelled");
  auto expires_at = Clock::now() + limits_.authorization;
  return DeviceActionAuthorization(std::move(request), expires_at, std::move(cancelled));
}

}  // namespace kelto::credentials
