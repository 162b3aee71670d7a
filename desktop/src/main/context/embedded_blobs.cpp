// Links the generated asset blob and window icon into read-only data, so
// they are referenced in place and never copied or compiled as source.

#include <cstdint>
#include <span>
#include <string_view>

#include "embedded_blob_digest.h"
#include "main/context/generated_context.hpp"

#ifndef KELTO_ASSETS_BIN
#error "KELTO_ASSETS_BIN names the generated asset blob"
#endif
#ifndef KELTO_ICON_RGBA
#error "KELTO_ICON_RGBA names the generated icon pixels"
#endif

__asm__(
    ".pushsection .rodata.kelto_embedded, \"a\", @progbits\n"
    ".balign 16\n"
    "kelto_assets_begin:\n"
    ".incbin \"" KELTO_ASSETS_BIN "\"\n"
    "kelto_assets_end:\n"
    ".balign 16\n"
    "kelto_icon_begin:\n"
    ".incbin \"" KELTO_ICON_RGBA "\"\n"
    "kelto_icon_end:\n"
    ".popsection\n");

// Part of the compiled source, so a compiler cache tells blobs apart.
[[maybe_unused]] static const char kEmbeddedBlobDigest[] = KELTO_EMBEDDED_BLOB_DIGEST;

extern "C" {
extern const char kelto_assets_begin[] __asm__("kelto_assets_begin");
extern const char kelto_assets_end[] __asm__("kelto_assets_end");
extern const std::uint8_t kelto_icon_begin[] __asm__("kelto_icon_begin");
extern const std::uint8_t kelto_icon_end[] __asm__("kelto_icon_end");
}

namespace kelto::app_context::generated {

std::string_view asset_blob() {
  return std::string_view(kelto_assets_begin,
                          static_cast<std::size_t>(kelto_assets_end - kelto_assets_begin));
}

std::span<const std::uint8_t> window_icon_rgba() {
  return std::span<const std::uint8_t>(kelto_icon_begin,
                                       static_cast<std::size_t>(kelto_icon_end - kelto_icon_begin));
}

}  // namespace kelto::app_context::generated
