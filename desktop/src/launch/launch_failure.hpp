#pragma once

// A failed launch step as the shell reports it: a kind and a text (a reason
// code, or a sentence naming what is missing).

#include <expected>
#include <string>
#include <utility>

#include "kelto_core/result.hpp"

namespace kelto {

struct LaunchFailure {
  enum class Kind { not_found, other };
  Kind kind = Kind::other;
  std::string text;
  friend bool operator==(const LaunchFailure&, const LaunchFailure&) = default;
};

template <class T>
using LaunchResult = std::expected<T, LaunchFailure>;

[[nodiscard]] inline std::unexpected<LaunchFailure> launch_failure(std::string text) {
  return std::unexpected(LaunchFailure{LaunchFailure::Kind::other, std::move(text)});
}
[[nodiscard]] inline std::unexpected<LaunchFailure> launch_not_found(std::string text) {
  return std::unexpected(LaunchFailure{LaunchFailure::Kind::not_found, std::move(text)});
}

}  // namespace kelto
