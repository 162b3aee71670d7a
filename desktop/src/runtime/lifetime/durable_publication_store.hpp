#pragma once

// Claims on the publication of a durable run's result. Several runtime
// workers may try to publish the same run as an assistant message; a worker
// first claims the publication for a 30-second lease, then releases the claim
// as committed or rolled back. A live claim refuses every other claim of the
// run; an expired one is swept by the next claim of any run.
//
// The claims live in the desktop's own table `desktop_publication_claims`
// inside the database whose path the runtime gives with each request; the
// table is created when missing, the database file never is.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "kelto_core/record.hpp"
#include "kelto_core/result.hpp"

namespace kelto::durable_publication_store {

// The payload of "durable_publication_claim": the five values both
// operations take. Keys an operation does not know are ignored with their
// values.
struct PublicationRequest {
  std::string database_path;
  std::string run_id;
  std::uint64_t expected_state_version = 0;
  std::string assistant_message_id;
  std::string content_digest;

  static constexpr bool ignore_unknown_keys = true;
  static constexpr auto keys =
      json::keys(json::required("database_path", &PublicationRequest::database_path),
                 json::required("run_id", &PublicationRequest::run_id),
                 json::required("expected_state_version", &PublicationRequest::expected_state_version),
                 json::required("assistant_message_id", &PublicationRequest::assistant_message_id),
                 json::required("content_digest", &PublicationRequest::content_digest));
};

// The payload of "durable_publication_release": the claim's values and how
// the publication ended.
struct PublicationRelease : PublicationRequest {
  bool committed = false;

  static constexpr auto keys =
      json::extend(PublicationRequest::keys, json::required("committed", &PublicationRelease::committed));
};

enum class PublicationOutcome : std::uint8_t { claimed, committed, rolled_back };

// "claimed", "committed" or "rolled_back".
[[nodiscard]] std::string_view outcome_word(PublicationOutcome outcome) noexcept;

// The store's clock: wall-clock whole seconds since the Unix epoch, 0 before it.
[[nodiscard]] std::int64_t unix_seconds() noexcept;

using Clock = std::function<std::int64_t()>;

// Every operation opens `database_path` only when it resolves to a regular
// file inside `data_root`, the runtime's data root.
struct StoreContext {
  std::filesystem::path data_root;
  Clock clock = unix_seconds;
};

// "claimed", or one of the "durable_control_" codes of the store.
[[nodiscard]] Result<PublicationOutcome> claim_publication(const StoreContext& context,
                                                           const PublicationRequest& request);

// "committed" when `committed`, else "rolled_back"; the flag changes nothing
// else. Expired claims are not swept here: a claim stays releasable until a
// later claim removes it.
[[nodiscard]] Result<PublicationOutcome> release_publication(const StoreContext& context,
                                                             const PublicationRelease& request);

}  // namespace kelto::durable_publication_store
