#include "kelto_platform/sandbox_plan.hpp"

namespace kelto::platform {

Status validate_plan(const SandboxPlan&) { return fail("sandbox_plan_invalid"); }

}  // namespace kelto::platform
