#include "main/commands/dispatcher.hpp"

#include <limits>

#include "kelto_platform/panic.hpp"

namespace kelto::dispatch {

namespace {

Status check_type(ArgType type, const json::Value& v) {
  auto type_invalid = [] { return fail("json_type_invalid"); };
  auto range = [] { return fail("json_number_out_of_range"); };
  switch (type) {
    case ArgType::text:
      return v.is_string() ? ok() : type_invalid();
    case ArgType::boolean:
      return v.is_bool() ? ok() : type_invalid();
    case ArgType::u64:
    case ArgType::u32: {
      if (!v.is_number()) return type_invalid();
      if (v.kind() != json::Kind::unsigned_integer) return range();
      if (type == ArgType::u32 && v.as_unsigned() > std::numeric_limits<std::uint32_t>::max()) return range();
      return ok();
    }
    case ArgType::i32: {
      if (!v.is_number()) return type_invalid();
      auto i = v.to_i64();
      if (!v.is_integer() || !i || *i < std::numeric_limits<std::int32_t>::min() ||
          *i > std::numeric_limits<std::int32_t>::max()) {
        return range();
      }
      return ok();
    }
    case ArgType::bytes:
      if (!v.is_array()) return type_invalid();
      for (const auto& e : v.as_array()) {
        if (!e.is_number()) return type_invalid();
        if (e.kind() != json::Kind::unsigned_integer || e.as_unsigned() > 255) return range();
      }
      return ok();
    case ArgType::text_list:
      if (!v.is_array()) return type_invalid();
      for (const auto& e : v.as_array()) {
        if (!e.is_string()) return type_invalid();
      }
      return ok();
    case ArgType::any:
      return ok();
    case ArgType::record:
      return (v.is_object() || v.is_array()) ? ok() : type_invalid();
  }
  return type_invalid();
}

thread_local const Registry* t_registry = nullptr;

}  // namespace

Answer Answer::error(std::string_view reason) { return Answer{Kind::error, json::quote(reason)}; }

CommandContext::CommandContext(shell::Shell& app, const CommandSpec& spec, shell::Call call)
    : app_(app), spec_(spec), call_(std::move(call)) {}

const json::Value* CommandContext::arg(std::string_view key) const {
  auto it = args_.find(key);
  return it == args_.end() ? nullptr : it->second;
}

std::string CommandContext::text(std::string_view key) const {
  const auto* v = arg(key);
  return v != nullptr && v->is_string() ? v->as_string() : std::string();
}

std::optional<std::string> CommandContext::optional_text(std::string_view key) const {
  const auto* v = arg(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->as_string();
}

std::uint64_t CommandContext::unsigned_integer(std::string_view key) const {
  const auto* v = arg(key);
  return v != nullptr && v->kind() == json::Kind::unsigned_integer ? v->as_unsigned() : 0;
}

bool CommandContext::boolean(std::string_view key) const {
  const auto* v = arg(key);
  return v != nullptr && v->is_bool() && v->as_bool();
}

const shell::RawBody* CommandContext::raw_body() const {
  return std::get_if<shell::RawBody>(&call_.payload);
}

std::optional<std::string> CommandContext::obtain() {
  const std::string command(spec_.name);
  const auto* payload = std::get_if<json::Value>(&call_.payload);
  for (const auto& param : spec_.params) {
    switch (param.kind) {
      case ParamKind::window: {
        window_ = call_.webview ? call_.webview->window() : nullptr;
        if (!window_ || window_->label() != call_.webview->label()) {
          return "command " + command + " was not called from the web view of a window";
        }
        break;
      }
      case ParamKind::webview:
      case ParamKind::app:
      case ParamKind::raw:
        break;
      case ParamKind::state:
        if (param.state_present == nullptr || !param.state_present(app_.states())) {
          return "state " + std::string(param.type_name) + " is not registered for command " + command;
        }
        break;
      case ParamKind::channel: {
        std::string key(param.key);
        const json::Value* ref = payload != nullptr && payload->is_object() ? payload->find(param.key)
                                                                            : nullptr;
        if (ref == nullptr) return "command " + command + " missing required key " + key;
        const json::Value* id = nullptr;
        if (ref->is_object() && ref->as_object().size() == 1) id = ref->find("kelto_channel");
        if (id == nullptr || id->kind() != json::Kind::unsigned_integer ||
            id->as_unsigned() > std::numeric_limits<std::uint32_t>::max()) {
          return "invalid args `" + key + "` for command `" + command + "`: not a channel reference";
        }
        channel_ = call_.webview->channel(static_cast<std::uint32_t>(id->as_unsigned()));
        break;
      }
      case ParamKind::named: {
        std::string key(param.key);
        if (payload == nullptr) {
          return "command " + command + " cannot read key " + key +
                 ": the call carried a byte payload";
        }
        const json::Value* v = payload->is_object() ? payload->find(param.key) : nullptr;
        // An optional argument treats null and absence alike; a required one
        // given as null fails to decode (unless any JSON value will do).
        if (param.optional && (v == nullptr || v->is_null())) break;
        if (v == nullptr) return "command " + command + " missing required key " + key;
        Status checked = check_type(param.type, *v);
        if (checked && param.type == ArgType::record && t_registry != nullptr) {
          if (const auto* reader = t_registry->record_reader(param.type_name)) checked = (*reader)(*v);
        }
        if (!checked) {
          return "invalid args `" + key + "` for command `" + command + "`: " + checked.error().code();
        }
        args_[key] = v;
        break;
      }
    }
  }
  return std::nullopt;
}

Status Registry::add(std::string_view command, Body body) {
  if (find(command) == nullptr) return fail("dispatch_command_unknown");
  if (bodies_.contains(command)) return fail("dispatch_command_taken");
  bodies_.emplace(std::string(command), std::move(body));
  return ok();
}

void Registry::add_record_reader(std::string_view name, RecordReader reader) {
  readers_.insert_or_assign(std::string(name), std::move(reader));
}

const Body* Registry::body(std::string_view command) const {
  auto it = bodies_.find(command);
  return it == bodies_.end() ? nullptr : &it->second;
}

const RecordReader* Registry::record_reader(std::string_view name) const {
  auto it = readers_.find(name);
  return it == readers_.end() ? nullptr : &it->second;
}

namespace {

void answer(shell::Responder& responder, Answer a) {
  switch (a.kind) {
    case Answer::Kind::json: responder.resolve(std::move(a.body)); break;
    case Answer::Kind::bytes: responder.resolve_bytes(std::move(a.body)); break;
    case Answer::Kind::error: responder.reject(std::move(a.body)); break;
  }
}

// Obtains the parameters, runs the body and answers; the same in every mode.
void run(const Registry& registry, shell::Shell& app, const CommandSpec& spec, shell::Call call) {
  auto responder = call.responder;
  CommandContext context(app, spec, std::move(call));
  t_registry = &registry;
  auto refused = context.obtain();
  t_registry = nullptr;
  if (refused) {
    responder->reject(json::quote(*refused));
    return;
  }
  const Body* body = registry.body(spec.name);
  if (body == nullptr) {
    responder->reject(json::quote("command " + std::string(spec.name) + " is not available in this build"));
    return;
  }
  try {
    answer(*responder, (*body)(context));
  } catch (const std::exception& e) {
    // A body that throws is a defect: it is reported like any panic, and
    // the page still gets its answer.
    panic::report(panic::Info{e.what(), std::string_view(spec.name)});
    responder->reject(json::quote("command " + std::string(spec.name) + " failed"));
  }
}

}  // namespace

bool dispatch(const std::shared_ptr<const Registry>& registry, shell::Shell& app, shell::Call& call) {
  const CommandSpec* spec = find(call.command);
  if (spec == nullptr) return false;
  if (spec->mode == Mode::sync) {
    run(*registry, app, *spec, std::move(call));
    return true;
  }
  // The task owns the call; the shell outlives its task runtime.
  shell::Shell* target = &app;
  auto moved = std::make_shared<shell::Call>(std::move(call));
  bool spawned = app.tasks().spawn([registry, target, spec, moved] {
    run(*registry, *target, *spec, std::move(*moved));
  });
  if (!spawned) moved->responder->reject(json::quote("the shell is stopping"));
  return true;
}

shell::InvokeHandler invoke_handler(std::shared_ptr<const Registry> registry) {
  return [registry = std::move(registry)](shell::Shell& app, shell::Call& call) {
    return dispatch(registry, app, call);
  };
}

}  // namespace kelto::dispatch
