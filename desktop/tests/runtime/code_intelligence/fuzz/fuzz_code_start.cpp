// A language-server start as the runtime asks for it: every text of the
// request comes from outside, and the checks and the sandbox profile's
// quoting must hold for any bytes. Lines: identifier, program, workspace,
// server name, then arguments.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/code_intelligence/environment.hpp"
#include "runtime/code_intelligence/sandbox.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace ci = kelto::code_intelligence;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> lines;
  while (!bytes.empty() && lines.size() < 80) {
    const auto end = bytes.find('\n');
    lines.emplace_back(bytes.substr(0, end));
    bytes = end == std::string_view::npos ? std::string_view{} : bytes.substr(end + 1);
  }
  lines.resize(std::max<std::size_t>(lines.size(), 4));
  ci::environment::StartRequest request;
  request.code_session_id = lines[0];
  request.executable = lines[1];
  request.cwd = lines[2];
  if (!lines[3].empty()) request.env["KELTO_CODE_INTELLIGENCE_SERVER"] = lines[3];
  request.args.assign(lines.begin() + 4, lines.end());
  kelto::Environment env;
  env.set("HOME", "/nonexistent-home");
  (void)ci::environment::validate_start_request(request, env);
  // The profile text takes any path bytes and must stay one quoted string
  // per path.
  auto profile = ci::sandbox::code_tool_profile(
      {.cwd = "/" + lines[2], .executable_folder = "/" + lines[1], .environment_root = "/s", .component_root = {}},
      env);
  (void)profile;
  (void)ci::sandbox::quote_path(lines[0]);
  return 0;
}
