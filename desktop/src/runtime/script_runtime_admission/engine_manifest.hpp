#pragma once

// The engine folder's "manifest.json": which platform and protocol the
// script cell engine was built for and the digest its binary must have.
// Read strictly: every key required, no other key, none twice.

#include <cstdint>
#include <string>
#include <string_view>

#include "kelto_core/record.hpp"
#include "kelto_core/result.hpp"

namespace kelto::script_runtime_admission {

// The engine target this desktop runs.
inline constexpr std::string_view kEngineTarget = "linux-x86_64-gnu";

struct EngineManifest {
  std::uint32_t schema_version = 0;
  std::uint32_t protocol_version = 0;
  std::string target;
  std::string binary_sha256;
  std::string source_sha256;
  static constexpr auto keys = json::keys(json::required("schema_version", &EngineManifest::schema_version),
                                          json::required("protocol_version", &EngineManifest::protocol_version),
                                          json::required("target", &EngineManifest::target),
                                          json::required("binary_sha256", &EngineManifest::binary_sha256),
                                          json::required("source_sha256", &EngineManifest::source_sha256));

  // The manifest in `bytes`, checked for this desktop: schema and protocol
  // 1, this target, both digests 64 lower-case hexadecimal characters; else
  // "script_runtime_manifest_invalid".
  [[nodiscard]] static Result<EngineManifest> parse(std::string_view bytes);
};

// 64 characters of 0-9 and a-f.
[[nodiscard]] bool lower_hex_digest(std::string_view text);

}  // namespace kelto::script_runtime_admission
