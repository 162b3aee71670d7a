#include "runtime/channel/families/durable/scheduler.hpp"

#include <array>
#include <variant>

#include "runtime/channel/dispatch/typed_family_handler.hpp"
#include "runtime/channel/families/durable/responses.hpp"

namespace kelto::runtime_control::durable::scheduler {

namespace store = wake_up_store;

namespace {

store::StoreContext store_context(const DurableContext& context) {
  return store::StoreContext{.data_root = context.data_root->get()};
}

WireResponse lease_answer(const Result<std::uint64_t>& result, std::string_view decision, std::string_view code) {
  if (!result) {
    const std::string& refused = result.error().code();
    return WireResponse::of(SchedulerLeaseTransactionResponse{
        .allowed = false, .decision = "", .lease_seconds = std::nullopt, .reason_code = refused, .diagnosis = diagnosis(refused)});
  }
  return WireResponse::of(SchedulerLeaseTransactionResponse{.allowed = true,
                                                            .decision = std::string(decision),
                                                            .lease_seconds = *result,
                                                            .reason_code = std::string(code),
                                                            .diagnosis = diagnosis(code)});
}

WireResponse refused_outcome(const store::Refusal& refusal) {
  return outcome_answer(false, refusal.companion, std::nullopt, refusal.reason_code);
}

WireResponse transaction_answer(std::string_view decision, std::optional<std::string> run_id,
                                std::uint64_t state_version) {
  constexpr std::string_view kCode = "durable_wake_up_transaction_committed";
  return WireResponse::of(SchedulerTransactionResponse{.allowed = true,
                                                       .decision = std::string(decision),
                                                       .run_id = std::move(run_id),
                                                       .state_version = state_version,
                                                       .reason_code = std::string(kCode),
                                                       .diagnosis = diagnosis(kCode)});
}

}  // namespace

std::string_view wake_up_outcome_decision(std::string_view status) noexcept {
  static constexpr std::array<std::string_view, 8> kOutcomes = {
      "succeeded", "failed", "cancelled", "needs_attention", "skipped_overlap", "skipped_condition", "retry", "dead_letter"};
  for (std::string_view word : kOutcomes) {
    if (word == status) return word;
  }
  return "";
}

WireResponse scheduled_contract_capabilities() {
  return WireResponse::of(ScheduledContractCapabilitiesResponse{
      .contract_version = 5,
      .transaction_owner = std::string(kTransactionOwner),
      .schedule_kinds = {"one_time", "interval", "calendar", "event", "cron", "aligned_hourly"},
      .destinations = {"standalone", "thread", "new_chat_each_run", "task_chat", "existing_chat"},
      .notification_policies = {"attention_only", "every_completion", "off"},
      .continuation_resume = true,
      .folder_conditions = true,
  });
}

WireResponse persist_wake_up_run_claim(const DurableContext& context, const store::run_lease::LeaseRequest& request) {
  return lease_answer(store::run_lease::persist_run_claim_fenced(store_context(context), request), "claimed",
                      "durable_wake_up_run_claimed");
}

WireResponse renew_wake_up_run_lease(const DurableContext& context, const store::run_lease::LeaseRequest& request) {
  return lease_answer(store::run_lease::renew_run_lease(store_context(context), request), "renewed",
                      "durable_wake_up_lease_renewed");
}

WireResponse persist_wake_up_run_outcome(const DurableContext& context,
                                         const store::run_outcome::OutcomeRequest& request) {
  auto stored = store::run_outcome::persist_run_outcome_with_retry(store_context(context), request);
  if (!stored) return refused_outcome(stored.error());
  return std::visit(
      Overloaded{
          [&](const store::run_outcome::Committed& committed) {
            // Chosen from the status the worker reported, not the stored one.
            const std::string_view code = request.status == "retry"         ? "durable_wake_up_retry_scheduled"
                                          : request.status == "dead_letter" ? "durable_wake_up_retry_exhausted"
                                                                            : "durable_wake_up_outcome_committed";
            return outcome_answer(true, wake_up_outcome_decision(request.status), committed.state_version, code);
          },
          [&](const store::run_outcome::DefinitionSuperseded& superseded) {
            return outcome_answer(true, wake_up_outcome_decision(superseded.stored_status), superseded.state_version,
                                  "durable_wake_up_definition_superseded");
          },
      },
      *stored);
}

WireResponse recover_wake_up_run(const DurableContext& context,
                                 const store::stale_recovery::RecoveryRequest& request) {
  auto recovered = store::stale_recovery::recover_stale_run(store_context(context), request);
  if (!recovered) return refused_outcome(recovered.error());
  return std::visit(
      Overloaded{
          [&](const store::stale_recovery::Recovered& done) {
            return outcome_answer(true, store::stale_recovery::label_word(done.label), done.state_version,
                                  "durable_wake_up_recovery_committed");
          },
          [&](const store::stale_recovery::DefinitionSuperseded& superseded) {
            return outcome_answer(true, "recovered", superseded.state_version, "durable_wake_up_definition_superseded");
          },
      },
      *recovered);
}

WireResponse persist_wake_up_schedule_tick(const DurableContext& context,
                                           const store::schedule_tick::TickRequest& request) {
  auto ticked = store::schedule_tick::persist_schedule_tick_with_optional_next(store_context(context), request);
  if (!ticked) {
    const store::Refusal& refusal = ticked.error();
    return WireResponse::of(SchedulerTransactionResponse{.allowed = false,
                                                         .decision = std::string(refusal.companion),
                                                         .run_id = std::nullopt,
                                                         .state_version = std::nullopt,
                                                         .reason_code = std::string(refusal.reason_code),
                                                         .diagnosis = diagnosis(refusal.reason_code)});
  }
  return std::visit(Overloaded{
                        [&](store::schedule_tick::RunRecorded& run) {
                          return transaction_answer(store::schedule_tick::outcome_word(run.outcome),
                                                    std::move(run.run_id), run.state_version);
                        },
                        [&](const store::schedule_tick::NoRun& none) {
                          return transaction_answer("needs_attention", std::nullopt, none.state_version);
                        },
                    },
                    *ticked);
}

}  // namespace kelto::runtime_control::durable::scheduler
