#pragma once

// How an unconfirmed runtime stop is reported at shut-down and after a
// failed launch: one line on standard error with a whitelisted reason code.

#include <string>
#include <string_view>

namespace kelto::shutdown_diagnostics {

// The reason itself when it is one of the eight runtime clean-up codes;
// anything else becomes "native_runtime_cleanup_unconfirmed", so no free
// text reaches the line.
[[nodiscard]] std::string runtime_cleanup_reason(std::string_view reason);

// "shutdown.native_runtime_cleanup_unconfirmed reason_code=<code>\n".
[[nodiscard]] std::string runtime_cleanup_line(std::string_view reason);

}  // namespace kelto::shutdown_diagnostics
