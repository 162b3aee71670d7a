#include "runtime/channel/families/durable/dispatch.hpp"

#include <array>
#include <cstdint>
#include <string>

#include "kelto_durable_control_contract/approval.hpp"
#include "runtime/channel/dispatch/typed_family_handler.hpp"
#include "runtime/channel/families/durable/lifecycle.hpp"
#include "runtime/channel/families/durable/payloads.hpp"
#include "runtime/channel/families/durable/scheduler.hpp"

namespace kelto::runtime_control::durable {

namespace contract = durable_control_contract;

namespace {

// The length of the UTF-8 sequence of a Unicode white-space character at the
// start (`from_end` false) or the end of `text`, or 0.
std::size_t white_space_at(std::string_view text, bool from_end) noexcept {
  static constexpr std::array<std::string_view, 25> kWhiteSpace = {
      "\t", "\n", "\v", "\f", "\r", " ",
      "\xC2\x85",                                                      // U+0085
      "\xC2\xA0",                                                      // U+00A0
      "\xE1\x9A\x80",                                                  // U+1680
      "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",  // U+2000..
      "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87",
      "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",                  // ..U+200A
      "\xE2\x80\xA8", "\xE2\x80\xA9",                                  // U+2028, U+2029
      "\xE2\x80\xAF",                                                  // U+202F
      "\xE2\x81\x9F",                                                  // U+205F
      "\xE3\x80\x80",                                                  // U+3000
  };
  for (std::string_view space : kWhiteSpace) {
    if (from_end ? text.ends_with(space) : text.starts_with(space)) return space.size();
  }
  return 0;
}

std::string_view trim_unicode_white_space(std::string_view text) noexcept {
  while (std::size_t n = white_space_at(text, false)) text.remove_prefix(n);
  while (std::size_t n = white_space_at(text, true)) text.remove_suffix(n);
  return text;
}

}  // namespace

Result<contract::DurableRunStatus> parse_run_status(std::string_view text) {
  const std::string_view trimmed = trim_unicode_white_space(text);
  if (trimmed.empty()) return fail("durable_control_invalid_status");
  std::string lowered(trimmed);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  auto status = contract::status_from_wire(lowered);
  if (!status) return fail("durable_control_invalid_status");
  return *status;
}

bool follows_identifier_rule(std::string_view text) noexcept {
  if (text.empty() || text.size() > 256) return false;
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

std::string_view contract_refusal_code(const contract::DurableControlError& refusal) noexcept {
  return refusal.reason_code();
}

WireResponse dispatch_durable_operation(const DurableContext& context, WireOperation operation) {
  // The central dispatcher routes by the same rows, so this is a wiring
  // fault, not a runtime condition.
  if (family_of(operation.op()) != Family::durable) return WireResponse::unwritable("rejected");
  using namespace lifecycle;
  using namespace scheduler;
  auto call = take_call<Family::durable>(std::move(operation));
  return std::visit(
      Overloaded{
          [&](Call<Operation::validate_run_transition>& c) {
            auto& p = c.payload;
            return validate_run_transition(std::move(p.current_status), std::move(p.target_status),
                                           p.expected_state_version, p.actual_state_version,
                                           p.publication_committed);
          },
          [&](Call<Operation::validate_client_command_settlement>& c) {
            auto& p = c.payload;
            return validate_client_command_settlement(std::move(p.current_status), std::move(p.target_status),
                                                      p.expected_state_version, p.actual_state_version,
                                                      std::move(p.accepted_request_digest),
                                                      std::move(p.receipt_digest));
          },
          [&](Call<Operation::validate_approval_resolution>& c) {
            const auto& p = c.payload;
            return approval_resolution_answer(contract::approval::validate_approval_resolution_ref(
                p.expected_state_version, p.actual_state_version, p.pending_request_id, p.request_id));
          },
          [&](Call<Operation::durable_approval_claim>& c) {
            auto& p = c.payload;
            return durable_approval_claim(context, std::move(p.run_id), p.expected_state_version,
                                          std::move(p.pending_request_id), std::move(p.request_id), p.approved);
          },
          [&](Call<Operation::durable_approval_release>& c) {
            auto& p = c.payload;
            return durable_approval_release(context, std::move(p.run_id), p.expected_state_version,
                                            std::move(p.pending_request_id), p.committed);
          },
          [&](Call<Operation::durable_publication_claim>& c) { return durable_publication_claim(context, c.payload); },
          [&](Call<Operation::durable_publication_release>& c) {
            return durable_publication_release(context, c.payload);
          },
          [&](Call<Operation::durable_cancellation_claim>& c) {
            return durable_cancellation_claim(context, std::move(c.payload.run_id), c.payload.expected_state_version);
          },
          [&](Call<Operation::durable_cancellation_release>& c) {
            auto& p = c.payload;
            return durable_cancellation_release(context, std::move(p.run_id), p.expected_state_version, p.committed);
          },
          [&](Call<Operation::persist_run_cancellation>& c) { return persist_run_cancellation(context, c.payload); },
          [&](Call<Operation::durable_scheduler_claim>& c) {
            return durable_scheduler_claim(context, std::move(c.payload.run_id), std::move(c.payload.worker_id));
          },
          [&](Call<Operation::durable_scheduler_release>& c) {
            auto& p = c.payload;
            return durable_scheduler_release(context, std::move(p.run_id), std::move(p.worker_id), p.committed);
          },
          [&](Call<Operation::scheduled_contract_capabilities>&) { return scheduled_contract_capabilities(); },
          [&](Call<Operation::persist_wake_up_run_claim>& c) { return persist_wake_up_run_claim(context, c.payload); },
          [&](Call<Operation::renew_wake_up_run_lease>& c) { return renew_wake_up_run_lease(context, c.payload); },
          [&](Call<Operation::persist_wake_up_run_outcome>& c) {
            return persist_wake_up_run_outcome(context, c.payload);
          },
          [&](Call<Operation::recover_wake_up_run>& c) { return recover_wake_up_run(context, c.payload); },
          [&](Call<Operation::persist_wake_up_schedule_tick>& c) {
            return persist_wake_up_schedule_tick(context, c.payload);
          },
      },
      call);
}

std::shared_ptr<FamilyHandler> durable_handler(DurableContext context) {
  return std::make_shared<DispatchingFamily<DurableContext, dispatch_durable_operation>>(std::move(context));
}

}  // namespace kelto::runtime_control::durable
