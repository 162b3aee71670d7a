#include "launch/shutdown_diagnostics.hpp"

namespace kelto::shutdown_diagnostics {

std::string runtime_cleanup_reason(std::string_view reason) {
  for (auto known : {"runtime_control_poisoned", "runtime_controller_poisoned",
                     "runtime_control_thread_failed", "runtime_process_group_not_owned",
                     "runtime_tree_teardown_unconfirmed", "managed_tree_teardown_unconfirmed",
                     "runtime_process_group_signal_failed", "runtime_process_group_parent_collision"}) {
    if (reason == known) return std::string(reason);
  }
  return "native_runtime_cleanup_unconfirmed";
}

std::string runtime_cleanup_line(std::string_view reason) {
  return "shutdown.native_runtime_cleanup_unconfirmed reason_code=" + runtime_cleanup_reason(reason) +
         "\n";
}

}  // namespace kelto::shutdown_diagnostics
