#pragma once

// The web-UI command dispatcher: installed as the shell's invoke handler, it
// finds an admitted call's command by name, obtains the command's
// parameters from the call in declared order, runs the command's body in the
// command's mode (on the main thread, as a task, or as a task with a
// blocking part) and answers the call once. It checks no label, origin or
// token: the permission table did that, and bodies check what they need.
//
// Bodies are registered by the subsystems that own them; a command with no
// registered body is rejected as unavailable.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelto_core/json.hpp"
#include "kelto_core/record.hpp"
#include "kelto_core/result.hpp"
#include "kelto_platform/shell.hpp"
#include "main/commands/command_table.hpp"

namespace kelto::dispatch {

// What a body answers: a JSON value, raw bytes, or a rejection whose value
// is a JSON text (a string reason code or an error record).
struct Answer {
  enum class Kind : std::uint8_t { json, bytes, error };
  Kind kind = Kind::json;
  std::string body;

  [[nodiscard]] static Answer value(const json::Value& v) { return {Kind::json, json::write(v)}; }
  [[nodiscard]] static Answer json_text(std::string text) { return {Kind::json, std::move(text)}; }
  [[nodiscard]] static Answer null() { return {Kind::json, "null"}; }
  [[nodiscard]] static Answer bytes(std::string raw) { return {Kind::bytes, std::move(raw)}; }
  // A text error: the reason code as a JSON string.
  [[nodiscard]] static Answer error(std::string_view reason);
  [[nodiscard]] static Answer error_value(const json::Value& v) { return {Kind::error, json::write(v)}; }
};

// A record argument stands as a key's value: an object, or an array of its
// fields in declared order.
template <class T>
[[nodiscard]] Result<T> read_argument(const json::Value& value) {
  json::Value copy = value;
  T out{};
  KELTO_TRY_STATUS(json::Codec<T>::read(copy, out));
  return out;
}

// The obtained parameters of one call.
class CommandContext {
 public:
  CommandContext(shell::Shell& app, const CommandSpec& spec, shell::Call call);

  [[nodiscard]] shell::Shell& app() { return app_; }
  [[nodiscard]] const CommandSpec& spec() const { return spec_; }
  // The calling window (when the command declares it).
  [[nodiscard]] shell::Window& window() { return *window_; }
  [[nodiscard]] const std::string& window_label() const { return window_->label(); }
  [[nodiscard]] shell::Webview& webview() { return *call_.webview; }
  template <class T>
  [[nodiscard]] std::shared_ptr<T> state() {
    return app_.states().get<T>();
  }
  // A named argument as sent, or null for an absent optional one.
  [[nodiscard]] const json::Value* arg(std::string_view key) const;
  [[nodiscard]] std::string text(std::string_view key) const;
  [[nodiscard]] std::optional<std::string> optional_text(std::string_view key) const;
  [[nodiscard]] std::uint64_t unsigned_integer(std::string_view key) const;
  [[nodiscard]] bool boolean(std::string_view key) const;
  // A record argument, read again by its record reader.
  template <class T>
  [[nodiscard]] Result<T> record(std::string_view key) const {
    const auto* v = arg(key);
    if (v == nullptr) return fail("json_missing_key");
    return read_argument<T>(*v);
  }
  [[nodiscard]] const shell::RawBody* raw_body() const;
  [[nodiscard]] const std::map<std::string, std::string, std::less<>>& headers() const {
    return call_.headers;
  }
  [[nodiscard]] std::shared_ptr<shell::EventChannel> channel() const { return channel_; }

  // Obtains every parameter in declared order; the first failure is the
  // rejection text.
  [[nodiscard]] std::optional<std::string> obtain();

 private:
  shell::Shell& app_;
  const CommandSpec& spec_;
  shell::Call call_;
  std::shared_ptr<shell::Window> window_;
  std::shared_ptr<shell::EventChannel> channel_;
  std::map<std::string, const json::Value*, std::less<>> args_;
};

using Body = std::function<Answer(CommandContext&)>;



// Readers of record arguments, by record name. A record without a reader is
// accepted as an object or an array and read by its body.
using RecordReader = std::function<Status(const json::Value&)>;

class Registry {
 public:
  // Fails with "dispatch_command_unknown" for a name that is not one of the
  // 107, and "dispatch_command_taken" when a body is registered already.
  Status add(std::string_view command, Body body);
  void add_record_reader(std::string_view name, RecordReader reader);

  [[nodiscard]] const Body* body(std::string_view command) const;
  [[nodiscard]] const RecordReader* record_reader(std::string_view name) const;

 private:
  std::map<std::string, Body, std::less<>> bodies_;
  std::map<std::string, RecordReader, std::less<>> readers_;
};

// Registers the reader of record type T under `name`.
template <class T>
void add_record(Registry& registry, std::string_view name) {
  registry.add_record_reader(name, [](const json::Value& v) -> Status {
    auto read = read_argument<T>(v);
    if (!read) return fail(read.error());
    return ok();
  });
}

// The invoke handler: true when the name is one of the 107 commands (the
// call is answered exactly once, now or later), false otherwise.
bool dispatch(const std::shared_ptr<const Registry>& registry, shell::Shell& app, shell::Call& call);

// The shell's invoke handler over a registry.
[[nodiscard]] shell::InvokeHandler invoke_handler(std::shared_ptr<const Registry> registry);

}  // namespace kelto::dispatch
