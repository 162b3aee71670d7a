#pragma once

// The test language server and the requests the tests start it with.

#include <signal.h>

#include <chrono>
#include <string>
#include <string_view>
#include <thread>

#include "kelto_test_support/temp_dir.hpp"
#include "runtime/code_intelligence/manager.hpp"

namespace kelto::code_intelligence::testing {

inline std::string framed(std::string_view body) {
  return "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// The desktop's environment the tests give the manager: its data under a
// private folder, so session folders land there.
inline Environment desktop_environment(const std::filesystem::path& data_root) {
  Environment env;
  env.set("HOME", (data_root / "home").native());
  env.set("KELTO_DATA_ROOT", (data_root / "data").native());
  std::filesystem::create_directories(data_root / "home");
  return env;
}

inline CodeStartRequest server_request(std::string id, const std::filesystem::path& cwd,
                                       std::vector<std::string> args = {}, bool sandbox = false) {
  CodeStartRequest request;
  request.code_session_id = std::move(id);
  request.executable = KELTO_TEST_LANGUAGE_SERVER;
  request.args = std::move(args);
  request.cwd = cwd.native();
  request.sandbox = sandbox;
  return request;
}

// Whether any process of the group is still there.
inline bool group_alive(pid_t group) { return ::kill(-group, 0) == 0; }

// Reads until `want` bytes of standard output came or the server ended.
inline std::string read_stdout(CodeIntelligenceManager& manager, std::string_view id, std::size_t want) {
  std::string out;
  for (int i = 0; i < 200 && out.size() < want; ++i) {
    auto result = manager.read(id, 100);
    if (!result) break;
    out += result->stdout_bytes;
    if (!result->running) break;
  }
  return out;
}

}  // namespace kelto::code_intelligence::testing
