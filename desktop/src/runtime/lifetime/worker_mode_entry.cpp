#include "runtime/lifetime/worker_mode_entry.hpp"

#include "runtime/lifetime/managed_lifetime_supervisor.hpp"

namespace kelto::kelto_desktop {

std::optional<int> run_managed_lifetime_entry_if_requested(int argc, char** argv) {
  return managed_lifetime_unix::run_if_requested(argc, argv);
}

}  // namespace kelto::kelto_desktop
