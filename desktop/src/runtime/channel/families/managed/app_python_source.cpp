#include "runtime/channel/families/managed/app_python_source.hpp"

namespace kelto::runtime_control::managed::app_python_source {

Result<std::shared_ptr<AppPythonSource>> for_launch(const runtime::controller::RuntimeLaunchSpec&) {
  return fail("managed_worker_source_unavailable");
}

Result<std::shared_ptr<PreparedPythonLaunch>> qualify_python_preparation(ManagedServices&, ServiceKind,
                                                                         const ManagedPreparationRequest&,
                                                                         std::string_view, std::span<const std::string>) {
  return fail("managed_engine_probe_unavailable");
}

Status revalidate(const PreparedPythonLaunch&, const ManagedModelPreparation&) {
  return fail("managed_worker_source_unavailable");
}

void restrict_python_loader_environment(Environment&) {}

}  // namespace kelto::runtime_control::managed::app_python_source
