#pragma once

// The engine adapter's files as the desktop was built with them (generated
// from system_one/adapter/ at build time), the qualification corpus among
// them. The runtime runs the same files beside the engine; any byte that
// differs shows in the adapter fingerprint.

#include <span>
#include <string_view>

namespace kelto::runtime_control::managed::system_one {

struct EmbeddedFile {
  std::string_view name;
  std::string_view bytes;
};

// The seventeen files, in a fixed order.
[[nodiscard]] std::span<const EmbeddedFile> adapter_files() noexcept;

}  // namespace kelto::runtime_control::managed::system_one
