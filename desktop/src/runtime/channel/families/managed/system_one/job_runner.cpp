#include "runtime/channel/families/managed/system_one/job_runner.hpp"

namespace kelto::runtime_control::managed::system_one {

void run_job(ManagedState&, const std::shared_ptr<Job>& job, std::string request_body) {
  std::fill(request_body.begin(), request_body.end(), '\0');
  std::lock_guard guard(job->lock);
  job->job_state = "failed";
  job->job_reason = "system_one_unavailable";
  job->settled = true;
}

}  // namespace kelto::runtime_control::managed::system_one
