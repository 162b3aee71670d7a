#pragma once

// A private folder of small, named, write-once records. A record name is 64
// lower-case hex digits followed by ".0.json" or ".1.json"; what the name and
// the bytes (1 to 4,096 of them) stand for is the caller's business. A record
// once published is complete, durable, this user's, and never replaced by
// other bytes: publication writes an exclusive random temporary beside the
// record, syncs it and hard-links it into place.
//
// The folder may hold only records and their temporaries; anything else
// makes the listing refuse, and nothing foreign is ever deleted. Failures are
// private_file's codes (kInvalidState for every refusal of the journal's own).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelto_core/result.hpp"
#include "kelto_platform/private_folder.hpp"

namespace kelto::platform {

class ContentFreeJournal {
 public:
  static constexpr std::size_t kMaxRecordBytes = 4096;
  static constexpr std::size_t kMaxEntries = 4096;

  // The steps of a publication, for tests that stop a publisher between two
  // of them.
  enum class PublishStep : std::uint8_t {
    temporary_created,
    temporary_synced,
    linked,
    temporary_removed,
    folder_synced,
  };
  using StepHook = std::function<void(PublishStep)>;

  // `path` must be absolute without a ".." component. Creates it and its
  // missing parents with mode 0700, requires the folder itself (not through
  // a link) to be this user's, narrows it to 0700 and keeps it open as the
  // anchor of every later operation.
  [[nodiscard]] static Result<ContentFreeJournal> open(const std::filesystem::path& path);

  // Absent, or the record's bytes. Waits up to 20 × 2 ms for a record being
  // published; a record still holding a second link after that was left by
  // a publisher that stopped between its link and its clean-up: that
  // publisher's temporary (the same file) is removed and the record read.
  [[nodiscard]] Result<std::optional<std::string>> read(std::string_view name) const;
  // The record names, sorted by bytes; temporaries are skipped.
  [[nodiscard]] Result<std::vector<std::string>> names() const;
  // Removing an absent record succeeds.
  [[nodiscard]] Status remove(std::string_view name) const;
  // Publishing the same bytes again succeeds; other bytes under an existing
  // name fail and leave the record as it was.
  [[nodiscard]] Status publish(std::string_view name, std::string_view bytes) const;

  [[nodiscard]] const std::filesystem::path& path() const noexcept { return folder_.path(); }
  [[nodiscard]] int anchor() const noexcept { return folder_.fd(); }
  // The anchor still names this user's folder, mode 0700.
  [[nodiscard]] Status validate() const;

  [[nodiscard]] static bool is_record_name(std::string_view name);

  void set_step_hook(StepHook hook) { step_hook_ = std::move(hook); }

 private:
  explicit ContentFreeJournal(PrivateFolder folder) : folder_(std::move(folder)) {}
  [[nodiscard]] Status checked(std::string_view name) const;
  [[nodiscard]] Result<std::optional<std::string>> read_once(std::string_view name) const;
  [[nodiscard]] Status publish_new(std::string_view name, std::string_view bytes) const;
  void step(PublishStep s) const {
    if (step_hook_) step_hook_(s);
  }

  PrivateFolder folder_;
  StepHook step_hook_;
};

}  // namespace kelto::platform
