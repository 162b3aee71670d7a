#include "main/commands/person_commands.hpp"

#include "main/integration/runtime.hpp"

namespace kelto::person_commands {

namespace {

constexpr std::string_view kUnavailable = "person_proof_unavailable";

}  // namespace

bool signing_window(std::string_view label) {
  return label == "main" || (label.size() > 4 && label.starts_with("chat-"));
}

dispatch::Answer person_sign(std::string_view window_label, PersonSignRequest request,
                             std::shared_ptr<RuntimeController> controller, tasks::TaskRuntime& tasks) {
  if (!signing_window(window_label)) return dispatch::Answer::error("person_proof_window_invalid");
  if (!controller) return dispatch::Answer::error(kUnavailable);
  // The bridge takes locks and may wait on them: never on a task worker.
  auto signed_proof =
      tasks
          .spawn_blocking([controller = std::move(controller),
                           proof_request = person_proof::PersonProofRequest{std::move(request.operation),
                                                                            std::move(request.method),
                                                                            std::move(request.path),
                                                                            std::move(request.query),
                                                                            std::move(request.body_sha256)},
                           body = std::move(request.approval_body)]() mutable {
            return controller->person_sign_with_approval_body(std::move(proof_request), std::move(body));
          })
          .join();
  if (!signed_proof) return dispatch::Answer::error(kUnavailable);
  if (!*signed_proof) return dispatch::Answer::error(signed_proof->error().code());
  return dispatch::Answer::value(json::Value(std::move(**signed_proof)));
}

void register_bodies(dispatch::Registry& registry) {
  dispatch::add_record<PersonSignRequest>(registry, "PersonSignRequest");
  (void)registry.add("person_sign_command", [](dispatch::CommandContext& c) {
    auto request = c.record<PersonSignRequest>("request");
    // The reader admitted it already; a second reading cannot differ.
    if (!request) return dispatch::Answer::error(request.error().code());
    auto state = c.state<RuntimeControllerState>();
    return person_sign(c.window_label(), std::move(*request), state ? state->controller : nullptr, c.app().tasks());
  });
}

}  // namespace kelto::person_commands
