// The web-UI command dispatcher: the command list, the lookup, argument
// decoding and the three execution modes, driven through the headless
// shell's invoke bridge with the real permission table.

#include <gtest/gtest.h>

#include <set>

#include "harness.hpp"
#include "kelto_platform/headless_shell.hpp"
#include "main/context/app_context.hpp"
#include "main/commands/dispatcher.hpp"
#include "main/window/native_quit_guard.hpp"
#include "main/integration/services.hpp"

namespace kelto::test {
namespace {

using dispatch::Answer;
using dispatch::CommandContext;
using ::testing::HasSubstr;

TEST(CommandTable, Holds107CommandsInTheirModes) {
  auto commands = dispatch::commands();
  ASSERT_EQ(commands.size(), 107u);
  std::set<std::string_view> names;
  std::size_t sync = 0, async = 0, blocking = 0, chat = 0, shortest = 100, longest = 0;
  for (const auto& c : commands) {
    names.insert(c.name);
    sync += c.mode == dispatch::Mode::sync;
    async += c.mode == dispatch::Mode::async;
    blocking += c.mode == dispatch::Mode::blocking;
    chat += c.chat;
    shortest = std::min(shortest, c.name.size());
    longest = std::max(longest, c.name.size());
    EXPECT_TRUE(c.name.ends_with("_command"));
    EXPECT_EQ(dispatch::find(c.name), &c);
  }
  EXPECT_EQ(names.size(), 107u);
  EXPECT_EQ(sync, 63u);
  EXPECT_EQ(async, 6u);
  EXPECT_EQ(blocking, 38u);
  EXPECT_EQ(chat, 22u);
  EXPECT_EQ(shortest, 19u);
  EXPECT_EQ(longest, 48u);
}

TEST(CommandTable, LookupIsExact) {
  for (std::string_view name : {"", "open_local_path_comman", "OPEN_LOCAL_PATH_COMMAND", "open_local_path_Command",
                                "x_command_that_has_exactly_48_characters_xxxxxxx", "eighteen_chars_abc"}) {
    EXPECT_EQ(dispatch::find(name), nullptr) << name;
  }
  EXPECT_EQ(std::string_view("x_command_that_has_exactly_48_characters_xxxxxxx").size(), 48u);
  EXPECT_EQ(dispatch::find(std::string(49, 'a')), nullptr);
  ASSERT_NE(dispatch::find("read_packaged_runtime_status_command"), nullptr);
}

class Dispatcher : public ::testing::Test {
 protected:
  void SetUp() override {
    auto context = app_context::build();
    ASSERT_TRUE(context);
    registry_ = std::make_shared<dispatch::Registry>();
    dispatch::add_record<QuitGuardLease>(*registry_, "QuitGuardLease");
    shell::ShellConfig config;
    config.invoke = [this](shell::Shell& app, shell::Call& call) { return dispatch::dispatch(registry_, app, call); };
    config.states = [](shell::ManagedStates& states) {
      states.manage(std::make_shared<ConversationExportSessionState>());
      states.manage(std::make_shared<NativeQuitGuardState>());
    };
    auto built = shell::HeadlessShell::build(*context, std::move(config), {});
    ASSERT_TRUE(built);
    shell_ = built->shell;
    shell_->start(nullptr);
    shell_->pump();
  }
  void TearDown() override { shell_.reset(); }

  // Registers a body that records what it saw.
  void record(std::string_view command, Answer answer = Answer::null()) {
    ASSERT_TRUE(registry_->add(command, [this, answer](CommandContext& c) {
      ++runs_;
      main_thread_ = c.app().on_main_thread();
      worker_ = tasks::TaskRuntime::on_worker_thread();
      return answer;
    }));
  }

  shell::HeadlessShell::Answer call(std::string_view command, std::variant<json::Value, shell::RawBody> payload,
                                    std::map<std::string, std::string, std::less<>> headers = {}) {
    auto pending = shell_->invoke("main", kPage, command, std::move(payload), std::move(headers));
    EXPECT_TRUE(shell_->pump_until([&] { return pending->answer().has_value(); }));
    return pending->answer().value_or(shell::HeadlessShell::Answer{});
  }

  std::shared_ptr<dispatch::Registry> registry_;
  std::shared_ptr<shell::HeadlessShell> shell_;
  int runs_ = 0;
  bool main_thread_ = false;
  bool worker_ = false;
};

TEST_F(Dispatcher, NamedArgumentsAreDecodedInDeclaredOrder) {
  std::optional<std::string> line_seen;
  ASSERT_TRUE(registry_->add("open_code_editor_file_command", [&](CommandContext& c) {
    ++runs_;
    const auto* line = c.arg("line");
    line_seen = line ? json::write(*line) : "absent";
    return Answer::value(json::Value(c.text("editor") + ":" + c.text("path")));
  }));
  struct Case {
    const char* payload;
    const char* rejection;  // null: the body runs
  };
  const Case cases[] = {
      {R"({})", "command open_code_editor_file_command missing required key editor"},
      {R"({"editor":null,"path":1})", "invalid args `editor` for command `open_code_editor_file_command`: json_type_invalid"},
      {R"({"editor":"e"})", "command open_code_editor_file_command missing required key path"},
      {R"({"editor":"e","path":"p","line":4294967296})", "invalid args `line` for command `open_code_editor_file_command`: json_number_out_of_range"},
      {R"({"editor":"e","path":"p","line":-1})", "json_number_out_of_range"},
      {R"({"editor":"e","path":"p","line":1.5})", "json_number_out_of_range"},
      {R"({"editor":"e","path":"p","line":"3"})", "json_type_invalid"},
      {R"({"editor":"e","path":"p","line":null,"column":4294967295,"extra":{"x":1}})", nullptr},
      {R"({"editor":"e","path":"p"})", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    int before = runs_;
    auto answer = call("open_code_editor_file_command", parse(c.payload));
    if (c.rejection) {
      EXPECT_FALSE(answer.ok);
      EXPECT_THAT(answer.body, HasSubstr(c.rejection));
      EXPECT_EQ(runs_, before);
    } else {
      EXPECT_TRUE(answer.ok) << answer.body;
      EXPECT_EQ(answer.body, "\"e:p\"");
      EXPECT_EQ(line_seen, "absent");
    }
  }
  auto raw = call("open_code_editor_file_command", shell::RawBody{"bytes"});
  EXPECT_EQ(raw.body, "\"command open_code_editor_file_command cannot read key editor: the call carried a byte payload\"");
}

TEST_F(Dispatcher, ByteListsAndRecordsAreCheckedBeforeTheBodyRuns) {
  record("append_conversation_export_chunk_command");
  auto over = call("append_conversation_export_chunk_command", parse(R"({"sessionId":"s","bytes":[0,255,256]})"));
  EXPECT_THAT(over.body, HasSubstr("invalid args `bytes`"));
  EXPECT_EQ(runs_, 0);
  EXPECT_TRUE(call("append_conversation_export_chunk_command", parse(R"({"sessionId":"s","bytes":[0,255]})")).ok);
  EXPECT_EQ(runs_, 1);

  record("desktop_quit_guard_cancel_command");
  for (const char* bad : {R"({"lease":{"generation":1}})", R"({"lease":{"generation":1,"listener":2,"x":0}})",
                          R"({"lease":[1]})", R"({"lease":[1,2,3]})", R"({"lease":"1,2"})"}) {
    EXPECT_THAT(call("desktop_quit_guard_cancel_command", parse(bad)).body, HasSubstr("invalid args `lease`")) << bad;
  }
  EXPECT_TRUE(call("desktop_quit_guard_cancel_command", parse(R"({"lease":[1,2]})")).ok);
  EXPECT_EQ(runs_, 2);
}

TEST_F(Dispatcher, ARawBodyCommandReachesItsBodyWhateverThePayload) {
  std::vector<std::string> kinds;
  ASSERT_TRUE(registry_->add("local_stream_append_command", [&](CommandContext& c) {
    kinds.push_back(c.raw_body() ? "raw:" + c.raw_body()->bytes : "json");
    auto it = c.headers().find("x-kelto-local-stream-id");
    if (it != c.headers().end()) kinds.back() += "@" + it->second;
    return Answer::null();
  }));
  auto missing = call("local_stream_append_command", shell::RawBody{"ab"});
  EXPECT_THAT(missing.body, HasSubstr("state LocalStreamCarrierState is not registered"));
  EXPECT_TRUE(kinds.empty());
  struct Carrier final : LocalStreamCarrierState {
    std::string url = "http://127.0.0.1:8765";
    const std::string& backend_url() const override { return url; }
    void close_window(std::string_view) override {}
  };
  shell_->states().manage(std::shared_ptr<LocalStreamCarrierState>(std::make_shared<Carrier>()));
  EXPECT_TRUE(call("local_stream_append_command", shell::RawBody{"ab"}, {{"x-kelto-local-stream-id", "s1"}}).ok);
  EXPECT_TRUE(call("local_stream_append_command", parse("[1,2]")).ok);
  EXPECT_EQ(kinds, (std::vector<std::string>{"raw:ab@s1", "json"}));
}

TEST_F(Dispatcher, ModesRunBodiesOnTheMainThreadOrInTasks) {
  record("request_desktop_shutdown_command");
  EXPECT_TRUE(call("request_desktop_shutdown_command", parse("{}")).ok);
  EXPECT_TRUE(main_thread_);
  EXPECT_FALSE(worker_);
  record("screen_reader_status_command");
  EXPECT_TRUE(call("screen_reader_status_command", parse("{}")).ok);
  EXPECT_FALSE(main_thread_);
  EXPECT_TRUE(worker_);
}

TEST_F(Dispatcher, AnAsynchronousCallWithBadArgumentsIsRejectedFromItsTask) {
  record("desktop_update_mirror_command");
  auto answer = call("desktop_update_mirror_command", parse(R"({"rid":1})"));
  EXPECT_EQ(answer.body, "\"command desktop_update_mirror_command missing required key index\"");
  EXPECT_EQ(runs_, 0);
  auto state = call("connector_widget_capability_command", parse("{}"));
  EXPECT_THAT(state.body, HasSubstr("state NativeConnectorWidgets is not registered"));
}

TEST_F(Dispatcher, EventChannelsStreamToTheCallingPage) {
  ASSERT_TRUE(registry_->add("desktop_update_download_command", [](CommandContext& c) {
    (void)c.channel()->send(json::Value("progress"));
    return Answer::value(json::Value(c.unsigned_integer("rid")));
  }));
  auto answer = call("desktop_update_download_command", parse(R"({"rid":3,"onEvent":{"kelto_channel":9}})"));
  EXPECT_EQ(answer.body, "3");
  auto messages = shell_->channel_messages("main", 9);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(json::write(messages[0]), "\"progress\"");
  EXPECT_THAT(call("desktop_update_download_command", parse(R"({"rid":3})")).body,
              HasSubstr("missing required key onEvent"));
  EXPECT_THAT(call("desktop_update_download_command", parse(R"({"rid":3,"onEvent":5})")).body,
              HasSubstr("not a channel reference"));
}

TEST_F(Dispatcher, CommandsWithoutABodyAndUnknownNamesAreTold) {
  auto answer = call("notification_status_command", parse("{}"));
  EXPECT_FALSE(answer.ok);
  EXPECT_THAT(answer.body, HasSubstr("state NativeNotificationState is not registered"));
  auto no_body = call("current_packaged_runtime_session_id_command", parse("{}"));
  EXPECT_EQ(no_body.body, "\"command current_packaged_runtime_session_id_command is not available in this build\"");
  shell::Call unknown;
  unknown.command = "no_such_command_at_all";
  EXPECT_FALSE(dispatch::dispatch(registry_, *shell_, unknown));
  EXPECT_EQ(registry_->add("no_such_command", dispatch::Body{}), std::unexpected(Reason("dispatch_command_unknown")));
}

}  // namespace
}  // namespace kelto::test
