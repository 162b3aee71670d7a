#include "main/integration/native_app_removal.hpp"

#include "launch/vault_bootstrap_services.hpp"

namespace kelto::native_app_removal {

Result<RemovalChoices> parse_choices(const json::Value& wrapped) {
  auto invalid = [] { return fail("app_removal_request_invalid"); };
  if (!wrapped.is_object() || wrapped.as_object().size() != 1 ||
      wrapped.as_object()[0].key != "choices") {
    return invalid();
  }
  const auto& choices = wrapped.as_object()[0].value;
  if (!choices.is_object() || choices.as_object().size() != 3) return invalid();
  RemovalChoices out;
  bool seen[3] = {false, false, false};
  for (const auto& member : choices.as_object()) {
    if (!member.value.is_bool()) return invalid();
    int index = member.key == "remove_models"       ? 0
                : member.key == "remove_secrets"    ? 1
                : member.key == "secrets_confirmed" ? 2
                                                    : -1;
    if (index < 0 || seen[index]) return invalid();
    seen[index] = true;
    bool value = member.value.as_bool();
    if (index == 0) out.remove_models = value;
    if (index == 1) out.remove_secrets = value;
    if (index == 2) out.secrets_confirmed = value;
  }
  if (out.remove_secrets && !out.secrets_confirmed) return fail("removal_secret_confirmation_required");
  return out;
}

void release_instance_lock(SourceDesktopInstanceState& state) {
  auto lock = state.lock.lock("source_desktop_instance_lock_unavailable");
  if (!lock) return;
  auto held = std::exchange(**lock, std::nullopt);
  if (held) held->release();
}

namespace {

class NativeRemovalTask final : public AppRemovalTask {
 public:
  explicit NativeRemovalTask(std::shared_ptr<app_removal::AppRemovalTask> task) : task_(std::move(task)) {}
  Result<json::Value> start(const RemovalChoices& c, std::weak_ptr<shell::Shell>,
                            const std::function<void()>& release_instance_lock) override {
    return task_->start({c.remove_models, c.remove_secrets, c.secrets_confirmed}, release_instance_lock);
  }
  json::Value status() override { return task_->status(); }

 private:
  std::shared_ptr<app_removal::AppRemovalTask> task_;
};

class NativeRemovalTasks final : public AppRemovalTasks {
 public:
  std::shared_ptr<AppRemovalTask> create(runtime::controller::RuntimeController controller) override {
    // The keychain step asks nothing, so it needs no dialogs.
    auto services = launch::production_bootstrap_services(controller.environment(), nullptr);
    return std::make_shared<NativeRemovalTask>(launch::app_removal_task(std::move(controller), std::move(services)));
  }
};

}  // namespace

std::shared_ptr<AppRemovalTasks> native_removal_tasks() { return std::make_shared<NativeRemovalTasks>(); }

Result<json::Value> status_command(shell::Shell& app, std::string_view label) {
  if (label != "main") return fail("app_removal_window_invalid");
  auto state = app.states().get<AppRemovalState>();
  if (!state || !state->task) return fail("app_removal_state_unavailable");
  return state->task->status();
}

Result<json::Value> start_command(shell::Shell& app, std::string_view label,
                                  const json::Value& choices) {
  if (label != "main") return fail("app_removal_window_invalid");
  json::Object wrapped;
  wrapped.push_back(json::Member{"choices", choices});
  auto parsed = KELTO_TRY(parse_choices(json::Value(std::move(wrapped))));
  auto removal = app.states().get<AppRemovalState>();
  auto instance = app.states().get<SourceDesktopInstanceState>();
  if (!removal || !removal->task) return fail("app_removal_state_unavailable");
  std::weak_ptr<shell::Shell> handle = app.weak_from_this();
  auto job = app.tasks().spawn_blocking([removal, instance, parsed, handle]() -> Result<json::Value> {
    return removal->task->start(parsed, handle, [instance] {
      if (instance) release_instance_lock(*instance);
    });
  });
  auto joined = job.join();
  if (!joined) return fail("app_removal_unconfirmed");
  return std::move(*joined);
}

}  // namespace kelto::native_app_removal
