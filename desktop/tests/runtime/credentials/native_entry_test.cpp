// The native entry and confirmation windows through the headless shell's
// credential windows: the texts each mode shows, refusals that keep the
// window open, the pre-filled generated password, the one-window rule, the
// cancellation flag and the main-thread rule; and the password generator.

#include "runtime/credentials/enrollment/native_entry.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <set>
#include <thread>

#include "kelto_platform/headless_shell.hpp"
#include "runtime/credentials/enrollment/generated_password.hpp"
#include "runtime/credentials/enrollment/google_account.hpp"

namespace kelto::credentials::enrollment {
namespace {

const std::string kClosing =
    "The receiving app or site receives these details. KELTO protects its chat, capture and log paths; it cannot "
    "protect against a compromised destination, privileged extension or software with OS-level access.";

struct NoAssets final : shell::AssetSource {
  std::optional<std::string> get(std::string_view) const override { return std::nullopt; }
  std::vector<shell::CspHash> hashes(std::string_view) const override { return {}; }
  void iterate(const std::function<void(std::string_view, std::string_view)>&) const override {}
};

// A headless shell whose main thread is the test's.
class NativeEntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto context = std::make_shared<shell::AppContext>();
    context->assets = std::make_shared<NoAssets>();
    auto built = shell::HeadlessShell::build(context, {}, {});
    ASSERT_TRUE(built);
    shell_ = built->shell;
    shell_->start(nullptr);
    windows_ = platform::shell_credential_windows(shell_);
  }
  void TearDown() override { EXPECT_FALSE(ENTRY_ACTIVE.load()) << "a window left the entry flag set"; }

  void type(std::vector<std::pair<std::string, std::string>> attempts) {
    shell::HeadlessShell::EntryScript script;
    for (auto& [first, second] : attempts) {
      script.attempts.push_back(shell::TypedDetails{SecretString(first), SecretString(second)});
    }
    shell_->script_credential_entry(std::move(script));
  }

  std::shared_ptr<shell::HeadlessShell> shell_;
  std::shared_ptr<platform::CredentialWindows> windows_;
  Cancel flag_ = std::make_shared<std::atomic<bool>>(false);
};

std::string code_of(const auto& result) { return result ? "" : std::string(result.error().code()); }

TEST_F(NativeEntryTest, EachModeShowsItsTexts) {
  struct Case {
    EntryMode mode;
    const char* title;
    const char* action;
    const char* first;
    const char* second;
    const char* sentence;
  };
  const Case cases[] = {
      {EntryMode::save_login, "Save a login in KELTO", "Save login", "Username or email", "Password",
       "Save these details in your local Vault and allow KELTO to give them to the receiving app or site shown "
       "above to sign in."},
      {EntryMode::update_login, "Update a saved login", "Update saved login", "Username or email", "Password",
       "Enter the password already in use. This updates KELTO's saved copy only."},
      {EntryMode::approve_destination, "Approve a new login destination", "Approve new destination",
       "Username or email", "Password",
       "Approve giving this account's credentials to the receiving app or site shown above. This changes the saved "
       "destination. Enter the details again to confirm this new binding."},
      {EntryMode::command_token, "Save a command token in KELTO", "Save command token", "Token", "Repeat token",
       "Save this token in your local Vault for the exact HTTPS destinations shown above. Confined commands "
       "receive a placeholder. KELTO substitutes the token only in approved requests; a destination that receives "
       "it must be trusted."},
  };
  for (const auto& c : cases) {
    type({{"same", "same"}});
    auto pair = collect_native_credentials(*windows_, {"https://example.com/login", "Work mail", false, c.mode}, flag_);
    ASSERT_TRUE(pair && *pair) << c.title;
    auto shown = shell_->credential_windows().back();
    EXPECT_EQ(shown.title, c.title);
    EXPECT_EQ(shown.action_label, c.action);
    EXPECT_EQ(shown.first_label, c.first);
    EXPECT_EQ(shown.second_label, c.second);
    EXPECT_EQ(shown.explanation,
              "https://example.com/login\nWork mail\n\n" + std::string(c.sentence) + "\n\n" + kClosing);
  }
  // The password-change texts exist for the window but no caller reaches it.
  auto change = entry_window({"p", "l", false, EntryMode::password_change});
  EXPECT_EQ(change.title, "Prepare a new password");
  EXPECT_EQ(change.action_label, "Confirm password change");
  EXPECT_EQ(change.first_label, "New password");
  EXPECT_EQ(change.second_label, "Repeat new password");
  EXPECT_EQ(change.close_after, std::chrono::seconds(900));
}

TEST_F(NativeEntryTest, RefusedDetailsKeepTheWindowOpenWithTheMatchingMessage) {
  type({{"token-one", "token-two"}, {"token", "token"}});
  auto token = collect_native_credentials(*windows_, {"https://api.example.com", "Deploy", false,
                                                      EntryMode::command_token}, flag_);
  ASSERT_TRUE(token && *token);
  EXPECT_EQ((*token)->username().reveal(), "token");
  EXPECT_EQ((*token)->password().reveal(), "token");
  EXPECT_EQ(shell_->credential_windows().back().refusals,
            std::vector<std::string>{"Enter the same new password in both fields."});

  // Outside the token mode the two details may differ; an empty or
  // oversized one is refused.
  type({{"", "secret"}, {"user", std::string(4097, 'x')}, {"user", "secret"}});
  auto login = collect_native_credentials(*windows_, {"https://example.com", "Work", false, EntryMode::save_login},
                                          flag_);
  ASSERT_TRUE(login && *login);
  EXPECT_EQ((*login)->username().reveal(), "user");
  EXPECT_EQ((*login)->password().reveal(), "secret");
  EXPECT_EQ(shell_->credential_windows().back().refusals,
            (std::vector<std::string>{"Enter both details, each no longer than 4,096 bytes.",
                                      "Enter both details, each no longer than 4,096 bytes."}));

  // Closed without acceptable details: no pair, no error.
  type({{"", ""}});
  auto closed = collect_native_credentials(*windows_, {"https://example.com", "Work", false, EntryMode::save_login},
                                           flag_);
  ASSERT_TRUE(closed);
  EXPECT_FALSE(*closed);
}

TEST_F(NativeEntryTest, GeneratedPasswordsFillTheLockedFields) {
  type({{"user", "typed over"}});
  auto login = collect_native_credentials(*windows_, {"https://example.com", "Work", true, EntryMode::save_login},
                                          flag_);
  ASSERT_TRUE(login && *login);
  EXPECT_EQ((*login)->username().reveal(), "user");
  EXPECT_EQ((*login)->password().size(), kGeneratedPasswordLength);

  type({{"typed", "over"}});
  auto token = collect_native_credentials(*windows_, {"https://api.example.com", "Deploy", true,
                                                      EntryMode::command_token}, flag_);
  ASSERT_TRUE(token && *token);
  EXPECT_EQ((*token)->username().size(), kGeneratedPasswordLength);
  EXPECT_TRUE((*token)->username() == (*token)->password());

  auto windows_before = shell_->credential_windows().size();
  EntropySource broken = [](std::span<std::uint8_t>) { return false; };
  auto failed = collect_native_credentials(*windows_, {"https://example.com", "Work", true, EntryMode::save_login},
                                           flag_, broken);
  EXPECT_EQ(code_of(failed), "credential_entropy_unavailable");
  EXPECT_EQ(shell_->credential_windows().size(), windows_before);  // nothing was shown
}

TEST_F(NativeEntryTest, RefusesBeforeAnyWindow) {
  struct Case {
    const char* name;
    EntryPrompt prompt;
    const char* code;
  };
  const Case cases[] = {
      {"password change", {"https://example.com", "Work", false, EntryMode::password_change},
       "credential_entry_presentation_invalid"},
      {"blank presentation", {" \t", "Work", false, EntryMode::save_login}, "credential_entry_presentation_invalid"},
      {"blank label", {"https://example.com", "\u3000", false, EntryMode::save_login},
       "credential_entry_presentation_invalid"},
      {"label over 512 bytes", {"https://example.com", std::string(513, 'l'), false, EntryMode::save_login},
       "credential_entry_presentation_invalid"},
      {"token label over 4,096 bytes", {"https://example.com", std::string(4097, 'l'), false, EntryMode::command_token},
       "credential_entry_presentation_invalid"},
      {"unsafe presentation", {"https://example.com/\u202Elogin", "Work", false, EntryMode::save_login},
       "credential_entry_presentation_invalid"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(code_of(collect_native_credentials(*windows_, c.prompt, flag_)), c.code) << c.name;
  }
  EXPECT_TRUE(shell_->credential_windows().empty());

  // The longest labels each mode allows reach the window.
  type({{"u", "p"}});
  EXPECT_TRUE(collect_native_credentials(*windows_, {"https://example.com", std::string(512, 'l'), false,
                                                     EntryMode::save_login}, flag_));
  type({{"t", "t"}});
  EXPECT_TRUE(collect_native_credentials(*windows_, {"https://example.com", std::string(4096, 'l'), false,
                                                     EntryMode::command_token}, flag_));
}

TEST_F(NativeEntryTest, OneWindowAtATimeAndOnlyOnTheMainThread) {
  const EntryPrompt prompt{"https://example.com", "Work", false, EntryMode::save_login};
  {
    auto held = EntryActive::claim();
    ASSERT_TRUE(held);
    EXPECT_EQ(code_of(collect_native_credentials(*windows_, prompt, flag_)), "credential_entry_busy");
    EXPECT_EQ(code_of(confirm_browser_reset(*windows_, flag_)), "credential_entry_busy");
  }
  type({{"u", "p"}});
  std::string off_main;
  std::thread([&] { off_main = code_of(collect_native_credentials(*windows_, prompt, flag_)); }).join();
  EXPECT_EQ(off_main, "credential_entry_main_thread_required");
  std::thread([&] { off_main = code_of(confirm_browser_reset(*windows_, flag_)); }).join();
  EXPECT_EQ(off_main, "credential_entry_main_thread_required");

  // Nothing scripted is the headless shell's "no window can be shown".
  auto fresh = shell::HeadlessShell::build(std::make_shared<shell::AppContext>(shell_->context()), {}, {});
  ASSERT_TRUE(fresh);
  fresh->shell->start(nullptr);
  auto unscripted = platform::shell_credential_windows(fresh->shell);
  EXPECT_EQ(code_of(collect_native_credentials(*unscripted, prompt, flag_)), "credential_entry_native_unavailable");
  EXPECT_EQ(code_of(confirm_browser_reset(*unscripted, flag_)), "credential_entry_native_unavailable");
  fresh->shell.reset();
  EXPECT_EQ(code_of(collect_native_credentials(*unscripted, prompt, flag_)), "credential_entry_native_unavailable");
}

// A window in which the flag is set while it is open, as a cancelled
// ticket does, after the user pressed the action button.
class CancelledWhileOpen final : public platform::CredentialWindows {
 public:
  explicit CancelledWhileOpen(Cancel flag) : flag_(std::move(flag)) {}
  Result<std::optional<shell::TypedDetails>> collect(const shell::CredentialEntry&, const shell::EntryCheck& check,
                                                     const shell::CredentialCancel&) override {
    shell::TypedDetails typed{SecretString("user"), SecretString("secret")};
    EXPECT_FALSE(check(typed));
    flag_->store(true, std::memory_order_release);
    return std::optional<shell::TypedDetails>(std::move(typed));
  }
  Result<bool> confirm(const shell::CredentialConfirmation&, const shell::CredentialCancel&) override {
    flag_->store(true, std::memory_order_release);
    return true;
  }
  Result<std::optional<shell::ChosenAccount>> choose_account(const shell::AccountChoice&,
                                                             const shell::CredentialCancel&) override {
    flag_->store(true, std::memory_order_release);
    return std::optional<shell::ChosenAccount>(shell::ChosenAccount{0, SecretString()});
  }

 private:
  Cancel flag_;
};

TEST_F(NativeEntryTest, AFlagSetBeforeOrDuringTheWindowWins) {
  const EntryPrompt prompt{"https://example.com", "Work", false, EntryMode::save_login};
  CancelledWhileOpen during(flag_);
  EXPECT_EQ(code_of(collect_native_credentials(during, prompt, flag_)), "credential_entry_cancelled");
  EXPECT_TRUE(flag_->load());
  // Already set: no window at all.
  EXPECT_EQ(code_of(collect_native_credentials(*windows_, prompt, flag_)), "credential_entry_cancelled");

  auto confirmed_then_cancelled = std::make_shared<std::atomic<bool>>(false);
  CancelledWhileOpen confirming(confirmed_then_cancelled);
  auto answer = confirm_browser_reset(confirming, confirmed_then_cancelled);
  ASSERT_TRUE(answer);
  EXPECT_FALSE(*answer);
  auto set = confirm_password_service_decision(*windows_, "Work", "user@example.com", true, false, flag_);
  ASSERT_TRUE(set);
  EXPECT_FALSE(*set);
  EXPECT_TRUE(shell_->credential_windows().empty());
}

TEST_F(NativeEntryTest, ConfirmationsShowTheirTexts) {
  shell_->script_credential_confirm(true);
  auto reset = confirm_browser_reset(*windows_, flag_);
  ASSERT_TRUE(reset);
  EXPECT_TRUE(*reset);
  auto shown = shell_->credential_windows().back();
  EXPECT_EQ(shown.title, "Reset this profile's in-app browser?");
  EXPECT_EQ(shown.action_label, "Reset in-app browser");
  EXPECT_EQ(shown.explanation.size(), 426u);
  EXPECT_TRUE(shown.explanation.starts_with("This closes every in-app browser tab in the selected KELTO profile"));

  struct Case {
    bool change;
    bool interrupted;
    const char* title;
    const char* button;
    const char* starts;
  };
  const Case cases[] = {
      {false, false, "Enable password changes for this account?", "Verify and enable",
       "Allow KELTO to verify this saved sign-in directly"},
      {true, false, "Change this account's password?", "Change password",
       "KELTO will generate a strong new password"},
      {true, true, "Verify this interrupted password change?", "Verify candidate",
       "KELTO will check the protected candidate"},
      {false, true, "Verify this interrupted password change?", "Verify candidate",
       "KELTO will check the protected candidate"},
  };
  for (const auto& c : cases) {
    shell_->script_credential_confirm(false);
    auto answer = confirm_password_service_decision(*windows_, "Work mail", "user@example.com", c.change,
                                                    c.interrupted, flag_);
    ASSERT_TRUE(answer);
    EXPECT_FALSE(*answer);
    shown = shell_->credential_windows().back();
    EXPECT_EQ(shown.title, c.title);
    EXPECT_EQ(shown.action_label, c.button);
    EXPECT_TRUE(shown.explanation.starts_with("Work mail\nuser@example.com\n\n" + std::string(c.starts)))
        << shown.explanation;
  }
  const auto enable = shell_->credential_windows()[1].explanation;
  EXPECT_NE(enable.find("task\u2019s run mode"), std::string::npos) << enable;
  EXPECT_EQ(code_of(confirm_password_service_decision(*windows_, "", "x", false, false, flag_)),
            "credential_entry_presentation_invalid");
  EXPECT_EQ(code_of(confirm_password_service_decision(*windows_, "x", std::string(513, 'x'), false, false, flag_)),
            "credential_entry_presentation_invalid");
}

GoogleAccountPicker three_accounts() {
  std::vector<GoogleSavedAccount> accounts;
  for (char c : {'a', 'b', 'c'}) {
    accounts.push_back(GoogleSavedAccount{std::string(64, c), SecretString(std::string(1, c) + "@example.com"),
                                          static_cast<std::uint64_t>(c)});
  }
  return GoogleAccountPicker(std::move(accounts));
}

TEST(GoogleAccountPickerTest, SelectsASavedRowOrATypedAddress) {
  auto picker = three_accounts();
  auto saved = picker.select(1, SecretString("ignored"));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->label.reveal(), "b@example.com");
  EXPECT_EQ(saved->account_ref, std::string(64, 'b'));
  EXPECT_EQ(saved->version, static_cast<std::uint64_t>('b'));
  auto typed = picker.select(3, SecretString("new@example.com"));
  ASSERT_TRUE(typed);
  EXPECT_EQ(typed->label.reveal(), "new@example.com");
  EXPECT_FALSE(typed->account_ref);
  EXPECT_TRUE(picker.select(3, SecretString(std::string(4096, 'x'))));
  for (auto [row, address] : {std::pair<std::size_t, std::string>{3, ""}, {3, std::string(4097, 'x')},
                              {3, std::string("a\0b", 3)}, {4, "new@example.com"}}) {
    auto refused = picker.select(row, SecretString(address));
    ASSERT_FALSE(refused) << row;
    EXPECT_EQ(refused.error().code(), "credential_entry_values_invalid");
  }
}

TEST_F(NativeEntryTest, GooglePickerAnswersItsSelectionUnderTheWindowRules) {
  shell_->script_account_choice(shell::ChosenAccount{2, SecretString()});
  auto saved = google::collect(*windows_, three_accounts(), flag_);
  ASSERT_TRUE(saved && *saved);
  EXPECT_EQ((*saved)->label.reveal(), "c@example.com");
  EXPECT_EQ(shell_->credential_windows().back().rows, 4u);

  shell_->script_account_choice(shell::ChosenAccount{0, SecretString("typed@example.com")});
  auto typed = google::collect(*windows_, GoogleAccountPicker({}), flag_);
  ASSERT_TRUE(typed && *typed);
  EXPECT_EQ((*typed)->label.reveal(), "typed@example.com");
  EXPECT_FALSE((*typed)->account_ref);

  shell_->script_account_choice(std::nullopt);
  auto closed = google::collect(*windows_, three_accounts(), flag_);
  ASSERT_TRUE(closed);
  EXPECT_FALSE(*closed);

  shell_->script_account_choice(shell::ChosenAccount{3, SecretString()});
  EXPECT_EQ(code_of(google::collect(*windows_, three_accounts(), flag_)), "credential_entry_values_invalid");

  {
    auto held = EntryActive::claim();
    EXPECT_EQ(code_of(google::collect(*windows_, three_accounts(), flag_)), "credential_entry_busy");
  }
  std::string off_main;
  shell_->script_account_choice(std::nullopt);
  std::thread([&] { off_main = code_of(google::collect(*windows_, three_accounts(), flag_)); }).join();
  EXPECT_EQ(off_main, "credential_entry_main_thread_required");

  CancelledWhileOpen during(flag_);
  EXPECT_EQ(code_of(google::collect(during, three_accounts(), flag_)), "credential_entry_cancelled");
  EXPECT_EQ(code_of(google::collect(*windows_, three_accounts(), flag_)), "credential_entry_cancelled");
}

TEST(SecretPairTest, TakesOneToFourThousandNinetySixBytesWithoutNul) {
  EXPECT_TRUE(SecretPair::make(SecretString("u"), SecretString(std::string(4096, 'p'))));
  const std::pair<std::string, std::string> refused[] = {
      {"", "p"}, {"u", ""}, {"u", std::string(4097, 'p')}, {std::string("u\0v", 3), "p"}};
  for (const auto& [user, password] : refused) {
    auto pair = SecretPair::make(SecretString(user), SecretString(password));
    ASSERT_FALSE(pair);
    EXPECT_EQ(pair.error().code(), "credential_entry_values_invalid");
  }
}

TEST(GeneratedPasswordTest, HoldsEveryClassAndNoLookAlikes) {
  for (int run = 0; run < 200; ++run) {
    auto password = generated_password();
    ASSERT_TRUE(password);
    auto text = password->reveal();
    ASSERT_EQ(text.size(), 24u);
    EXPECT_NE(text.find_first_of("ABCDEFGHJKLMNPQRSTUVWXYZ"), std::string_view::npos) << text;
    EXPECT_NE(text.find_first_of("abcdefghijkmnopqrstuvwxyz"), std::string_view::npos) << text;
    EXPECT_NE(text.find_first_of("23456789"), std::string_view::npos) << text;
    EXPECT_NE(text.find_first_of("!@#$%^&*()-_=+"), std::string_view::npos) << text;
    EXPECT_EQ(text.find_first_of("IOl01"), std::string_view::npos) << text;
  }
}

TEST(GeneratedPasswordTest, DrawsOneByteAtATimeAndRedrawsTheBiasedOnes) {
  // Bytes at the top of each class's range are redrawn; then the shuffle.
  std::deque<std::uint8_t> bytes = {240, 25,  // upper: 240 redrawn, 25 -> 'B'
                                    250, 0,   // lower: 250 redrawn, 0 -> 'a'
                                    255,      // digit: never redrawn, 255 mod 8 = 7 -> '9'
                                    252, 13}; // symbol: 252 redrawn, 13 -> '+'
  for (int i = 0; i < 20; ++i) bytes.push_back(i == 0 ? 213 : 0);  // 213 redrawn once, then 'A'
  bytes.push_back(0);
  for (unsigned n = 24; n >= 2; --n) bytes.push_back(static_cast<std::uint8_t>(n - 1));  // keep every position
  std::size_t calls = 0;
  EntropySource scripted = [&](std::span<std::uint8_t> out) {
    ++calls;
    if (out.size() != 1 || bytes.empty()) return false;
    out[0] = bytes.front();
    bytes.pop_front();
    return true;
  };
  auto password = generated_password(scripted);
  ASSERT_TRUE(password);
  EXPECT_EQ(password->reveal(), "Ba9+AAAAAAAAAAAAAAAAAAAA");
  EXPECT_TRUE(bytes.empty());
  EXPECT_EQ(calls, 7u + 21u + 23u);  // four classes with three redraws, twenty with one, the shuffle

  std::size_t budget = 10;
  EntropySource failing = [&](std::span<std::uint8_t> out) {
    if (budget == 0) return false;
    --budget;
    out[0] = 1;
    return true;
  };
  EXPECT_EQ(generated_password(failing).error().code(), "credential_entropy_unavailable");
}

}  // namespace
}  // namespace kelto::credentials::enrollment
