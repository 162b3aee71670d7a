// The native credential commands through the command table of a desktop on
// the headless shell, over a real broker whose session lives in the
// stand-in secret store: the enroll command's entry window and its
// answers, the reveal command, which on Linux stops at the device-owner
// prompt, and the editors and the export choice over scripted editors of
// the broker.

#include "main/commands/credential_commands.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "harness.hpp"
#include "main/integration/runtime.hpp"
#include "main/commands/import_export_file.hpp"
#include "main/integration/unavailable_subsystems.hpp"
#include "runtime/credentials/enrollment/entry.hpp"
#include "runtime/credentials/enrollment/broker_enrollment.hpp"
#include "saved_login_fixture.hpp"

namespace kelto::test {
namespace {

namespace cred = credentials;
using cred::testing::login_record;
using cred::testing::record_owner;

// The runtime controller of a running session, as far as the commands
// reach it.
class SessionController final : public RuntimeController {
 public:
  explicit SessionController(std::shared_ptr<cred::CredentialBroker> broker) : broker_(std::move(broker)) {}
  Status set_app_handle(std::weak_ptr<shell::Shell>) override { return ok(); }
  Result<std::shared_ptr<SpeechManager>> speech_manager() override { return fail("speech_capture_owner_unavailable"); }
  Status stop(std::chrono::seconds) override { return ok(); }
  Result<bool> shutdown(std::chrono::seconds) override { return false; }
  Result<std::shared_ptr<cred::CredentialBroker>> credential_broker() override { return broker_; }

 private:
  std::shared_ptr<cred::CredentialBroker> broker_;
};

// The broker's editors and import tickets as a test scripts them; records
// what the commands asked of them.
class ScriptedEditors final : public credential_commands::EditorServices {
 public:
  // The next contact or structured editor taken.
  bool cancelled = false;
  std::chrono::seconds left{900};
  Result<bool> entered = true;
  std::optional<std::string> take_refusal;

  std::vector<std::string> taken;           // "kind:handle", in order
  std::vector<bool> entry_active_on_screen;  // the one-window flag while each editor was open
  std::size_t completed = 0;
  std::string token;
  std::optional<std::string> import_ticket;
  std::optional<credential_commands::ImportSource> import_source;
  std::string import_bytes;

  Result<std::unique_ptr<credential_commands::RecordEditor>> take_contact_editor(cred::CredentialBroker&,
                                                                                 std::string_view handle) override {
    return take_record("contact", handle);
  }
  Result<std::unique_ptr<credential_commands::RecordEditor>> take_structured_editor(
      cred::CredentialBroker&, std::string_view handle) override {
    return take_record("structured", handle);
  }
  Result<std::unique_ptr<credential_commands::TokenEditor>> take_command_network_editor(
      cred::CredentialBroker&, std::string_view handle) override {
    taken.push_back("token:" + std::string(handle));
    if (take_refusal) return fail(*take_refusal);
    return std::unique_ptr<credential_commands::TokenEditor>(std::make_unique<Token>(*this));
  }
  Result<std::unique_ptr<credential_commands::ImportTicket>> take_password_import_ticket(
      cred::CredentialBroker&, std::string_view ticket) override {
    taken.push_back("import:" + std::string(ticket));
    if (take_refusal) return fail(*take_refusal);
    return std::unique_ptr<credential_commands::ImportTicket>(std::make_unique<Import>(*this));
  }

 private:
  class Record final : public credential_commands::RecordEditor {
   public:
    Record(ScriptedEditors& owner, std::string kind)
        : owner_(owner),
          kind_(std::move(kind)),
          cancel_(std::make_shared<std::atomic<bool>>(owner.cancelled)),
          deadline_(std::chrono::steady_clock::now() + owner.left) {}
    const shell::CredentialCancel& cancellation() const override { return cancel_; }
    std::chrono::steady_clock::time_point deadline() const override { return deadline_; }
    Result<bool> collect(platform::CredentialWindows&) override {
      owner_.entry_active_on_screen.push_back(cred::enrollment::ENTRY_ACTIVE.load());
      return owner_.entered;
    }
    Result<json::Value> complete(cred::CredentialBroker&) override {
      ++owner_.completed;
      return object({{"kind", json::Value(kind_)}, {"label", json::Value("Home")}});
    }

   private:
    ScriptedEditors& owner_;
    std::string kind_;
    shell::CredentialCancel cancel_;
    std::chrono::steady_clock::time_point deadline_;
  };
  class Token final : public credential_commands::TokenEditor {
   public:
    explicit Token(ScriptedEditors& owner) : owner_(owner) {}
    const shell::CredentialCancel& cancellation() const override { return cancel_; }
    cred::EntryPrompt prompt() const override {
      return cred::EntryPrompt{"Save the command network token", "Build server", false, cred::EntryMode::command_token};
    }
    Result<json::Value> complete(cred::CredentialBroker&, cred::SecretPair entered) override {
      owner_.token = std::string(entered.password().reveal());
      return object({{"provider_ref", json::Value("provider-1")}, {"status", json::Value("saved")},
                     {"version", json::Value(std::uint64_t{1})}});
    }

   private:
    ScriptedEditors& owner_;
    shell::CredentialCancel cancel_ = std::make_shared<std::atomic<bool>>(false);
  };
  class Import final : public credential_commands::ImportTicket {
   public:
    explicit Import(ScriptedEditors& owner) : owner_(owner) {}
    Result<json::Value> prepare(cred::CredentialBroker&, std::string_view ticket,
                                credential_commands::ImportSource source,
                                credential_commands::WipedBytes bytes) override {
      owner_.import_ticket = std::string(ticket);
      owner_.import_source = source;
      owner_.import_bytes.assign(bytes.bytes().begin(), bytes.bytes().end());
      return object({{"rows", json::Value(std::uint64_t{1})}});
    }

   private:
    ScriptedEditors& owner_;
  };

  Result<std::unique_ptr<credential_commands::RecordEditor>> take_record(const char* kind, std::string_view handle) {
    taken.push_back(std::string(kind) + ":" + std::string(handle));
    if (take_refusal) return fail(*take_refusal);
    return std::unique_ptr<credential_commands::RecordEditor>(std::make_unique<Record>(*this, kind));
  }
};

const std::string kEditorHandle(64, 'a');

class CredentialCommands : public cred::testing::SavedLoginBroker {
 protected:
  void SetUp() override {
    SavedLoginBroker::SetUp();
    harness_ = std::make_unique<Harness>(HarnessOptions{
        .edit_subsystems = [editors = editors_](Subsystems& s) { s.credential_editors = editors; }});
    harness_->shell().states().get<RuntimeControllerState>()->controller =
        std::make_shared<SessionController>(broker);
  }
  void TearDown() override { harness_.reset(); }

  shell::HeadlessShell::Answer call(std::string_view command, std::string_view ticket) {
    return harness_->call("main", command, object({{"ticket", json::Value(std::string(ticket))}}));
  }
  std::string prepare_enrollment() {
    const cred::Destination website{
        cred::WebsiteDestination{"https://example.com", "in_app:profile-1", "flow-1", "/login"}};
    return broker->prepare_enrollment(record_owner(), website, "Work mail").value();
  }

  std::unique_ptr<Harness> harness_;
  std::shared_ptr<ScriptedEditors> editors_ = std::make_shared<ScriptedEditors>();
};

TEST_F(CredentialCommands, EnrollAnswersTheSummaryNullOrTheReason) {
  auto& shell = harness_->shell();
  const std::string typed = prepare_enrollment();
  shell.script_credential_entry({{shell::TypedDetails{SecretString("alice@example.com"), SecretString("pw 1")}}});
  auto saved = call("enroll_saved_login_command", typed);
  ASSERT_TRUE(saved.ok) << saved.body;
  auto summary = parse(saved.body);
  ASSERT_TRUE(summary.find("accountRef") && summary.find("version"));
  EXPECT_EQ(summary.find("version")->as_unsigned(), 1u);
  EXPECT_EQ(summary.find("accountLabel")->as_string(), "Work mail");
  EXPECT_EQ(stored(summary.find("accountRef")->as_string()).data.password.reveal(), "pw 1");
  EXPECT_EQ(saved.body.find("pw 1"), std::string::npos);

  // Closed without details: null, and the ticket is gone either way.
  const std::string closed = prepare_enrollment();
  shell.script_credential_entry({});
  EXPECT_EQ(call("enroll_saved_login_command", closed).body, "null");
  EXPECT_EQ(call("enroll_saved_login_command", closed).body, "\"credential_enrollment_expired\"");

  struct Case {
    std::string ticket;
    const char* answer;
  };
  const Case cases[] = {
      {"a ticket", "\"credential_request_invalid\""},
      {std::string(257, 'a'), "\"credential_request_invalid\""},
      {"", "\"credential_request_invalid\""},
      {"a/b", "\"credential_request_invalid\""},
      {"ab-c.d:e_F9", "\"credential_enrollment_expired\""},
      {std::string(256, 'a'), "\"credential_enrollment_expired\""},
  };
  for (const auto& c : cases) {
    auto answer = call("enroll_saved_login_command", c.ticket);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.body, c.answer) << c.ticket;
  }
}

TEST_F(CredentialCommands, RevealOnLinuxStopsAtTheDeviceOwnerPrompt) {
  save(login_record(), 0);
  const std::string ticket = broker->prepare_protected_action(record_owner(), cred::testing::kRecordId, 1,
                                                              cred::DeviceAction::reveal_password)
                                 .value();
  auto answer = call("reveal_saved_login_command", ticket);
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.body, "\"credential_device_auth_unavailable\"");
  EXPECT_EQ(call("reveal_saved_login_command", ticket).body, "\"credential_device_auth_expired\"") << "taken once";
  EXPECT_TRUE(harness_->shell().credential_windows().empty());
}

TEST_F(CredentialCommands, OnlyTheMainWindowAndARunningSessionReachTheBroker) {
  save(login_record(), 0);
  const std::string ticket = broker->prepare_protected_action(record_owner(), cred::testing::kRecordId, 1,
                                                              cred::DeviceAction::reveal_password)
                                 .value();
  const credential_commands::BrokerSource source = [this]() -> Result<std::shared_ptr<cred::CredentialBroker>> {
    return broker;
  };
  const credential_commands::NativeParts parts;
  EXPECT_EQ(credential_commands::reveal_saved_login("chat-1", ticket, source, parts).body,
            "\"credential_entry_window_invalid\"");
  EXPECT_EQ(credential_commands::enroll_saved_login("chat-1", prepare_enrollment(), source, parts).body,
            "\"credential_entry_window_invalid\"");
  EXPECT_EQ((*broker->state().lock("poisoned"))->protected_actions.size(), 1u) << "the ticket was not touched";

  credential_commands::NativeParts editor_parts;
  editor_parts.editors = editors_;
  for (auto body : {&credential_commands::edit_contact_info, &credential_commands::edit_structured_autofill,
                    &credential_commands::edit_command_network_credential,
                    &credential_commands::pick_password_import_export}) {
    EXPECT_EQ(body("chat-1", kEditorHandle, source, editor_parts).body, "\"credential_entry_window_invalid\"");
  }
  EXPECT_TRUE(editors_->taken.empty());

  harness_->shell().states().get<RuntimeControllerState>()->controller =
      std::make_shared<Unavailable<RuntimeController>>();
  EXPECT_EQ(call("reveal_saved_login_command", ticket).body, "\"credential_owner_unavailable\"");
  EXPECT_EQ(call("enroll_saved_login_command", "x").body, "\"credential_owner_unavailable\"");
  for (auto command : {"edit_contact_info_command", "edit_structured_autofill_command",
                       "open_command_network_credential_editor_command", "pick_password_import_export_command"}) {
    EXPECT_EQ(call(command, kEditorHandle).body, "\"credential_owner_unavailable\"") << command;
  }
  EXPECT_TRUE(editors_->taken.empty()) << "nothing is asked of the broker without a session";
  EXPECT_TRUE(harness_->shell().credential_windows().empty());
}

TEST_F(CredentialCommands, RecordEditorsAnswerTheSummaryNullOrTheReason) {
  struct Case {
    const char* name;
    const char* command;
    std::function<void(ScriptedEditors&)> script;
    const char* answer;
    bool shown;
  };
  const Case cases[] = {
      {"contact saved", "edit_contact_info_command", [](ScriptedEditors&) {},
       R"({"kind":"contact","label":"Home"})", true},
      {"structured saved", "edit_structured_autofill_command", [](ScriptedEditors&) {},
       R"({"kind":"structured","label":"Home"})", true},
      {"cancelled in the window", "edit_contact_info_command", [](ScriptedEditors& e) { e.entered = false; },
       "null", true},
      {"window failed", "edit_structured_autofill_command",
       [](ScriptedEditors& e) { e.entered = fail("credential_entry_native_unavailable"); },
       "\"credential_entry_native_unavailable\"", true},
      {"contact ticket cancelled", "edit_contact_info_command", [](ScriptedEditors& e) { e.cancelled = true; },
       "\"credential_contact_editor_expired\"", false},
      {"contact deadline reached", "edit_contact_info_command",
       [](ScriptedEditors& e) { e.left = std::chrono::seconds(0); }, "\"credential_contact_editor_expired\"", false},
      {"structured deadline passed", "edit_structured_autofill_command",
       [](ScriptedEditors& e) { e.left = std::chrono::seconds(-1); }, "\"credential_autofill_editor_expired\"",
       false},
      {"broker refused the handle", "edit_structured_autofill_command",
       [](ScriptedEditors& e) { e.take_refusal = "credential_autofill_editor_not_found"; },
       "\"credential_autofill_editor_not_found\"", false},
  };
  for (const auto& c : cases) {
    *editors_ = ScriptedEditors{};
    c.script(*editors_);
    auto answer = call(c.command, kEditorHandle);
    EXPECT_EQ(answer.body, c.answer) << c.name;
    EXPECT_EQ(editors_->taken.size(), 1u) << c.name;
    EXPECT_EQ(editors_->entry_active_on_screen, std::vector<bool>(c.shown ? 1 : 0, true)) << c.name;
    EXPECT_EQ(editors_->completed, answer.ok && answer.body != "null" ? 1u : 0u) << c.name;
    EXPECT_FALSE(cred::enrollment::ENTRY_ACTIVE.load()) << c.name;
  }
}

TEST_F(CredentialCommands, EditorHandlesAreCheckedBeforeTheBroker) {
  const std::string refused[] = {
      std::string(63, 'a'), std::string(65, 'a'), "",
      std::string(63, 'a') + "A",  // upper-case hexadecimal
      std::string(63, 'a') + "g",
  };
  for (auto command : {"edit_contact_info_command", "edit_structured_autofill_command"}) {
    for (const auto& handle : refused) {
      EXPECT_EQ(call(command, handle).body, "\"credential_request_invalid\"") << command << " " << handle;
    }
  }
  EXPECT_TRUE(editors_->taken.empty());
  const std::string accepted = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  EXPECT_TRUE(call("edit_contact_info_command", accepted).ok);
  EXPECT_EQ(editors_->taken, std::vector<std::string>{"contact:" + accepted});
}

TEST_F(CredentialCommands, OneNativeCredentialWindowAtATime) {
  auto open = cred::enrollment::EntryActive::claim();
  ASSERT_TRUE(open);
  const std::string enrollment = prepare_enrollment();
  for (auto [command, ticket] : {std::pair<const char*, std::string>{"edit_contact_info_command", kEditorHandle},
                                 {"edit_structured_autofill_command", kEditorHandle},
                                 {"open_command_network_credential_editor_command", "token-1"},
                                 {"enroll_saved_login_command", enrollment}}) {
    EXPECT_EQ(call(command, ticket).body, "\"credential_entry_busy\"") << command;
    EXPECT_TRUE(cred::enrollment::ENTRY_ACTIVE.load()) << "the open window keeps the flag: " << command;
  }
  EXPECT_TRUE(editors_->entry_active_on_screen.empty());
  EXPECT_TRUE(harness_->shell().credential_windows().empty());
  EXPECT_EQ(call("enroll_saved_login_command", enrollment).body, "\"credential_enrollment_expired\"")
      << "the refused enrollment was closed";

  { auto release = std::move(*open); }
  EXPECT_TRUE(call("edit_contact_info_command", kEditorHandle).ok);
}

TEST_F(CredentialCommands, TokenEditorAnswersTheBrokersObjectOrCancelled) {
  auto& shell = harness_->shell();
  shell.script_credential_entry({{shell::TypedDetails{SecretString("tok-1"), SecretString("tok-1")}}});
  auto saved = call("open_command_network_credential_editor_command", "token-1");
  ASSERT_TRUE(saved.ok) << saved.body;
  EXPECT_EQ(saved.body, R"({"provider_ref":"provider-1","status":"saved","version":1})");
  EXPECT_EQ(editors_->token, "tok-1");

  shell.script_credential_entry({});
  EXPECT_EQ(call("open_command_network_credential_editor_command", "token-2").body, R"({"status":"cancelled"})");

  editors_->take_refusal = "command_network_editor_expired";
  EXPECT_EQ(call("open_command_network_credential_editor_command", "token-3").body,
            "\"command_network_editor_expired\"");
  EXPECT_EQ(editors_->taken, (std::vector<std::string>{"token:token-1", "token:token-2", "token:token-3"}));
  EXPECT_FALSE(cred::enrollment::ENTRY_ACTIVE.load());
}

TEST_F(CredentialCommands, ExportChoiceHandsTheFileToTheImport) {
  auto& shell = harness_->shell();
  const auto export_csv = harness_->root() / "Passwords.CSV";
  std::ofstream(export_csv, std::ios::binary) << "name,url,username,password\n";
  shell.script_pick_files(std::vector<std::filesystem::path>{export_csv});
  auto imported = call("pick_password_import_export_command", "import-1");
  ASSERT_TRUE(imported.ok) << imported.body;
  EXPECT_EQ(imported.body, R"({"rows":1})");
  EXPECT_EQ(editors_->import_ticket, "import-1");
  EXPECT_EQ(editors_->import_source, credential_commands::ImportSource::browser_password_csv);
  EXPECT_EQ(editors_->import_bytes, "name,url,username,password\n");

  // Closed without a choice, or a file of another kind: nothing reaches the
  // import.
  editors_->import_ticket.reset();
  shell.script_pick_files(std::nullopt);
  EXPECT_EQ(call("pick_password_import_export_command", "import-2").body, "null");
  const auto notes = harness_->root() / "notes.txt";
  std::ofstream(notes) << "x";
  shell.script_pick_files(std::vector<std::filesystem::path>{notes});
  EXPECT_EQ(call("pick_password_import_export_command", "import-3").body,
            "\"credential_import_export_unavailable\"");
  EXPECT_FALSE(editors_->import_ticket);

  editors_->take_refusal = "password_import_ticket_expired";
  EXPECT_EQ(call("pick_password_import_export_command", "import-4").body, "\"password_import_ticket_expired\"");
}

// As the desktop ships: the broker does not offer the editors yet, and the
// commands say so rather than being missing from the build.
TEST_F(CredentialCommands, WithoutTheBrokersEditorsTheOwnerIsUnavailable) {
  harness_ = std::make_unique<Harness>();
  harness_->shell().states().get<RuntimeControllerState>()->controller = std::make_shared<SessionController>(broker);
  for (auto command : {"edit_contact_info_command", "edit_structured_autofill_command",
                       "open_command_network_credential_editor_command", "pick_password_import_export_command"}) {
    EXPECT_EQ(call(command, kEditorHandle).body, "\"credential_owner_unavailable\"") << command;
  }
}

TEST(ImportExportFile, KindAndSizeLimits) {
  testing::TempDir dir;
  auto write = [&](const char* name, std::size_t size) {
    const auto path = dir / name;
    std::ofstream(path, std::ios::binary) << std::string(size, 'x');
    return path;
  };
  std::filesystem::create_directory(dir / "folder.csv");
  struct Case {
    std::filesystem::path path;
    const char* reason;  // null: read
    std::size_t size;
    credential_commands::ImportSource source;
  };
  using enum credential_commands::ImportSource;
  const Case cases[] = {
      {write("upper.CSV", 10), nullptr, 10, browser_password_csv},
      {write("safari.zip", 3), nullptr, 3, safari_export_zip},
      {write("largest.csv", credential_commands::kMaxImportExportBytes), nullptr,
       credential_commands::kMaxImportExportBytes, browser_password_csv},
      {write("notes.txt", 10), "credential_import_export_unavailable", 0, {}},
      {write("no_extension", 10), "credential_import_export_unavailable", 0, {}},
      {dir / "missing.csv", "credential_import_export_unavailable", 0, {}},
      {"relative.csv", "credential_import_export_unavailable", 0, {}},
      {write("empty.csv", 0), "credential_import_export_size_invalid", 0, {}},
      {write("over.zip", credential_commands::kMaxImportExportBytes + 1), "credential_import_export_size_invalid", 0,
       {}},
      {dir / "folder.csv", "credential_import_export_size_invalid", 0, {}},
  };
  for (const auto& c : cases) {
    auto read = credential_commands::read_import_export(c.path);
    if (c.reason != nullptr) {
      ASSERT_FALSE(read) << c.path;
      EXPECT_EQ(read.error().code(), c.reason) << c.path;
      continue;
    }
    ASSERT_TRUE(read) << c.path << " " << read.error().code();
    EXPECT_EQ(read->bytes.size(), c.size) << c.path;
    EXPECT_EQ(read->source, c.source) << c.path;
  }
}

}  // namespace
}  // namespace kelto::test
