#include "runtime/channel/families/managed/secret_handoff.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "kelto_core/json.hpp"
#include "kelto_core/utf8.hpp"
#include "kelto_platform/socket_io.hpp"
#include "runtime/channel/families/managed/validation.hpp"

namespace kelto::runtime_control::managed::secret_handoff {

namespace {

// Linux keeps 15 bytes of a thread name; the logical name is
// "kelto-secret-handoff".
constexpr const char* kThreadName = "kelto-secret-ho";

struct Outcome {
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  bool written = false;
};

// Writes the payload on a detached thread of its own, then closes the pipe,
// wipes the payload and reports to `outcome`.
Status start_writer(UniqueFd stdin_pipe, SecretString payload, const std::shared_ptr<Outcome>& outcome) {
  auto shared_payload = std::make_shared<SecretString>(std::move(payload));
  std::thread writer;
  try {
    writer = std::thread([payload = std::move(shared_payload), outcome, fd = std::move(stdin_pipe)]() mutable {
      // A child that closed its input is a failed write, not a SIGPIPE for
      // the whole desktop.
      bool written = platform::write_all_to_pipe(fd.get(), payload->reveal());
      fd.reset();
      payload->clear();
      std::lock_guard lock(outcome->mutex);
      outcome->written = written;
      outcome->finished = true;
      outcome->done.notify_all();
    });
  } catch (const std::system_error&) {
    return fail(kFailed);
  }
  ::pthread_setname_np(writer.native_handle(), kThreadName);
  writer.detach();
  return ok();
}

}  // namespace

HandoffMap take_sensitive_environment(Environment& command) {
  HandoffMap taken;
  std::vector<std::string> names;
  for (const auto& [name, value] : command.entries()) {
    if (utf8::valid(name) && utf8::valid(value) && validation::is_sensitive_name(name)) {
      taken.insert_or_assign(name, SecretString(value));
      names.push_back(name);
    }
  }
  for (const auto& name : names) command.remove(name);
  return taken;
}

void prepare_secret_handoff(Environment& command, platform::Stdio& stdin_mode) {
  command.set(kHandoffVariable, kHandoffFormat);
  stdin_mode = platform::Stdio::pipe;
}

SecretString serialize(const HandoffMap& map) {
  // Reserved once for the longest escaping, so growing never leaves a copy
  // of a secret behind in freed memory.
  std::size_t bound = 2;
  for (const auto& [name, value] : map) bound += 6 * (name.size() + value.size()) + 6;
  std::string out;
  out.reserve(std::max<std::size_t>(128, bound));
  out.push_back('{');
  bool first = true;
  for (const auto& [name, value] : map) {
    if (!first) out.push_back(',');
    first = false;
    json::append_string(out, name);
    out.push_back(':');
    json::append_string(out, value.reveal());
  }
  out.push_back('}');
  return SecretString::take(out);
}

Status deliver_secret_handoff(UniqueFd stdin_pipe, HandoffMap map, std::chrono::milliseconds deadline) {
  if (!stdin_pipe) return fail(kFailed);
  auto outcome = std::make_shared<Outcome>();
  KELTO_TRY_STATUS(start_writer(std::move(stdin_pipe), serialize(map), outcome));
  map.clear();
  std::unique_lock lock(outcome->mutex);
  if (!outcome->done.wait_for(lock, deadline, [&] { return outcome->finished; })) return fail(kFailed);
  return outcome->written ? ok() : fail(kFailed);
}

Status start_secret_handoff(UniqueFd stdin_pipe, HandoffMap map) {
  if (!stdin_pipe) return fail(kFailed);
  auto payload = serialize(map);
  map.clear();
  return start_writer(std::move(stdin_pipe), std::move(payload), std::make_shared<Outcome>());
}

}  // namespace kelto::runtime_control::managed::secret_handoff
