// Build-time facts of the product that code reads at run time. Kept as the
// JSON document itself, so it is read by the same strict parser as any
// other input and a malformed edit fails where it is read.

#include "runtime/credentials/types/identifiers.hpp"

namespace kelto::credentials {

namespace {

constexpr std::string_view kProductManifest = R"({
  "product": "Kelto",
  "legal": {
    "privacy_version": "2026-11-privacy-v118"
  }
})";

}  // namespace

std::string_view product_manifest() noexcept { return kProductManifest; }

}  // namespace kelto::credentials
