#include "kelto_platform/sandbox_listener_step.hpp"

namespace kelto::platform {

int run_sandbox_listener_step(int, char**) { return 126; }

}  // namespace kelto::platform
