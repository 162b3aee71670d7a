#pragma once

// The broker's side of the native credential editors that the credential
// store does not offer yet: the contact and structured autofill editors,
// the command-network token editor and the password import ticket. The
// commands do their own part (the ticket's form, the running session's
// broker, the capture guard, the expiry and the one-window rule, the
// imported file) and reach the broker's prepared actions through this one
// interface; until the store offers them, its stand-in answers that no
// credential owner is there.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "kelto_core/json.hpp"
#include "kelto_core/result.hpp"
#include "kelto_core/unavailable.hpp"
#include "kelto_platform/credential_windows.hpp"
#include "runtime/credentials/enrollment/entry.hpp"

namespace kelto::platform {
class CredentialWindows;
}  // namespace kelto::platform

namespace kelto::credentials {
class CredentialBroker;
}  // namespace kelto::credentials

namespace kelto::credential_commands {

// Bytes held only until they are handed on: wiped when released, and when
// the buffer grows, the old storage is wiped before it is freed.
class WipedBytes {
 public:
  WipedBytes() = default;
  explicit WipedBytes(std::size_t capacity) { bytes_.reserve(capacity); }
  WipedBytes(WipedBytes&& other) noexcept : bytes_(std::exchange(other.bytes_, {})) {}
  WipedBytes& operator=(WipedBytes&& other) noexcept;
  WipedBytes(const WipedBytes&) = delete;
  WipedBytes& operator=(const WipedBytes&) = delete;
  ~WipedBytes() { wipe(); }

  void append(std::span<const std::uint8_t> more);
  [[nodiscard]] std::span<const std::uint8_t> bytes() const noexcept { return bytes_; }
  [[nodiscard]] std::size_t size() const noexcept { return bytes_.size(); }

 private:
  void wipe() noexcept;
  std::vector<std::uint8_t> bytes_;
};

// What a chosen export file is, by its extension.
enum class ImportSource : std::uint8_t { browser_password_csv, safari_export_zip };

// A contact or structured autofill editor taken from the broker: one
// attempt, consumed however it ends.
class RecordEditor {
 public:
  virtual ~RecordEditor() = default;
  [[nodiscard]] virtual const shell::CredentialCancel& cancellation() const = 0;
  [[nodiscard]] virtual std::chrono::steady_clock::time_point deadline() const = 0;
  // The modal editor window, on the main thread: false when the person
  // cancelled; what was entered stays with the editor.
  [[nodiscard]] virtual Result<bool> collect(platform::CredentialWindows& windows) = 0;
  // Stores what was entered; the record's summary as JSON.
  [[nodiscard]] virtual Result<json::Value> complete(credentials::CredentialBroker& broker) = 0;
};

// A command-network token editor taken from the broker.
class TokenEditor {
 public:
  virtual ~TokenEditor() = default;
  [[nodiscard]] virtual const shell::CredentialCancel& cancellation() const = 0;
  [[nodiscard]] virtual credentials::EntryPrompt prompt() const = 0;
  // The broker's JSON object for the stored token.
  [[nodiscard]] virtual Result<json::Value> complete(credentials::CredentialBroker& broker,
                                                     credentials::SecretPair entered) = 0;
};

// A password import ticket taken from the broker.
class ImportTicket {
 public:
  virtual ~ImportTicket() = default;
  // Hands the export's bytes to the import; the receipt as JSON.
  [[nodiscard]] virtual Result<json::Value> prepare(credentials::CredentialBroker& broker,
                                                    std::string_view ticket, ImportSource source,
                                                    WipedBytes bytes) = 0;
};

class EditorServices {
 public:
  static constexpr std::string_view kUnavailable = "credential_owner_unavailable";
  virtual ~EditorServices() = default;
  // Each takes the prepared action by its handle and answers the broker's
  // failure code as it is.
  [[nodiscard]] virtual Result<std::unique_ptr<RecordEditor>> take_contact_editor(
      credentials::CredentialBroker& broker, std::string_view handle) = 0;
  [[nodiscard]] virtual Result<std::unique_ptr<RecordEditor>> take_structured_editor(
      credentials::CredentialBroker& broker, std::string_view handle) = 0;
  [[nodiscard]] virtual Result<std::unique_ptr<TokenEditor>> take_command_network_editor(
      credentials::CredentialBroker& broker, std::string_view handle) = 0;
  [[nodiscard]] virtual Result<std::unique_ptr<ImportTicket>> take_password_import_ticket(
      credentials::CredentialBroker& broker, std::string_view ticket) = 0;
};

}  // namespace kelto::credential_commands

namespace kelto {

template <>
class Unavailable<credential_commands::EditorServices> final : public credential_commands::EditorServices {
 public:
  Result<std::unique_ptr<credential_commands::RecordEditor>> take_contact_editor(credentials::CredentialBroker&,
                                                                                 std::string_view) override {
    return refusal<EditorServices>();
  }
  Result<std::unique_ptr<credential_commands::RecordEditor>> take_structured_editor(
      credentials::CredentialBroker&, std::string_view) override {
    return refusal<EditorServices>();
  }
  Result<std::unique_ptr<credential_commands::TokenEditor>> take_command_network_editor(
      credentials::CredentialBroker&, std::string_view) override {
    return refusal<EditorServices>();
  }
  Result<std::unique_ptr<credential_commands::ImportTicket>> take_password_import_ticket(
      credentials::CredentialBroker&, std::string_view) override {
    return refusal<EditorServices>();
  }
};

}  // namespace kelto
