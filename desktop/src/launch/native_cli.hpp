#pragma once

// The command-line modes of kelto-desktop when it runs as the core of an
// embedding application shell:
//   --headless          start the packaged runtime, own it until "stop" or
//                       "quit" on stdin, end of stdin, a termination signal,
//                       or the runtime's own end
//   --client ARGS...    replace this process with the installed runtime's
//                       interpreter running the local command-line client
// Process entry calls run_if_requested before any other thread exists.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kelto_core/required.hpp"
#include "kelto_core/result.hpp"
#include "kelto_core/shared_environment.hpp"
#include "kelto_packaged_runtime/manifest.hpp"
#include "launch/electron_packaged_runtime.hpp"
#include "launch/launch_services.hpp"
#include "runtime/controller/lifecycle.hpp"

namespace kelto::native_cli {

// What the command-line modes run with; the composition root fills every
// service.
struct NativeCliServices {
  std::shared_ptr<SharedEnvironment> env;
  runtime::controller::RuntimeSessionServices session_services;
  Required<launch::VaultBootstrap> vault;
  electron_packaged_runtime::SessionPortPlan port_plan;
  // A fresh viewer file session store for the headless controller.
  std::function<runtime::controller::ViewerSessions()> viewer_sessions;
  // The running executable (for locating the resource folder).
  std::function<Result<std::filesystem::path>()> executable = [] {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return Result<std::filesystem::path>(fail("packaged_runtime_resource_root_missing"));
    return Result<std::filesystem::path>(path);
  };
};

struct Outcome {
  bool handled = false;
  int exit_code = 0;
};

// `args` are the process arguments after the program name.
[[nodiscard]] Outcome run_if_requested(const std::vector<std::string>& args, NativeCliServices& services);

[[nodiscard]] Result<std::filesystem::path> resource_root(NativeCliServices& services);
[[nodiscard]] Result<std::filesystem::path> installed_client_python(const SharedEnvironment& env,
                                                                    const std::filesystem::path& resource);

namespace package {
[[nodiscard]] Result<std::string> marker(const std::filesystem::path& path);
[[nodiscard]] Result<std::filesystem::path> installed_python(
    const std::filesystem::path& runtime_folder, const packaged_runtime::VerifiedPackagedRuntime& verified);
}  // namespace package

namespace session {

enum class Input { closed, stop, invalid };

// A one-value channel from the standard-input reader to the session.
class InputChannel {
 public:
  void send(Input input);
  // The input, or none on time-out; `disconnected` is set when the sender
  // went without sending.
  [[nodiscard]] std::optional<Input> receive_for(std::chrono::milliseconds timeout, bool& disconnected);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<Input> input_;
  bool sender_gone_ = false;
};

// Reads one line of at most 1,025 bytes and classifies it.
[[nodiscard]] Input read_control_input(int fd);

[[nodiscard]] Status run(runtime::controller::RuntimeController& controller, InputChannel& channel,
                         const std::atomic<bool>& stop_flag, std::chrono::milliseconds poll_interval);

}  // namespace session

// The failure line's code: itself when 1 to 128 of a-z, 0-9 and "_", else
// "headless_runtime_unavailable".
[[nodiscard]] std::string printable_failure_code(std::string_view code);
[[nodiscard]] std::string printable_cleanup_reason(std::string_view reason);

}  // namespace kelto::native_cli
