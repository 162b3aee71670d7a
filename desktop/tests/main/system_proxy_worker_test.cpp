// The built kelto-desktop's system proxy worker over the desktop's real
// settings library, run in a network namespace of its own so that nothing
// it might look up can leave the machine. The proxies are only named, never
// contacted.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "kelto_core/files.hpp"
#include "kelto_platform/process.hpp"
#include "kelto_test_support/temp_dir.hpp"

namespace kelto::test {
namespace {

constexpr const char* kUnshare = "/usr/bin/unshare";

bool namespaces_available() {
  platform::SpawnOptions probe;
  probe.program = kUnshare;
  probe.args = {"-Urn", "/bin/true"};
  probe.stdout_mode = platform::Stdio::null;
  probe.stderr_mode = platform::Stdio::null;
  auto child = platform::spawn(probe);
  if (!child) return false;
  int status = 0;
  ::waitpid(child->pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct Answer {
  std::string reply;
  int status = -1;
};

// One question to the worker as its owner asks it: its own session, one
// request line, standard input kept open until the reply has been read.
Answer ask(const Environment& env, std::string_view request_line) {
  platform::SpawnOptions options;
  options.program = kUnshare;
  options.args = {"-Urn", KELTO_DESKTOP_BINARY, "--private-system-proxy-resolve"};
  options.environment = env;
  options.new_session = true;
  options.stdin_mode = platform::Stdio::pipe;
  options.stdout_mode = platform::Stdio::pipe;
  options.stderr_mode = platform::Stdio::null;
  auto child = platform::spawn(options);
  EXPECT_TRUE(child.has_value());
  if (!child) return {};
  (void)files::write_all(child->stdin_pipe.get(), request_line);
  Answer answer;
  char buffer[4096];
  for (ssize_t n; (n = ::read(child->stdout_pipe.get(), buffer, sizeof buffer)) > 0;) {
    answer.reply.append(buffer, static_cast<std::size_t>(n));
  }
  // It ends by itself after its reply (closing its input first would end
  // it by its owner watch instead).
  ::waitpid(child->pid, &answer.status, 0);
  child->stdin_pipe.reset();
  return answer;
}

TEST(SystemProxyWorkerSwitch, AnswersFromTheDesktopsSettings) {
  if (!namespaces_available()) GTEST_SKIP() << "no user and network namespaces here";
  kelto::testing::TempDir home;
  const struct {
    const char* name;
    std::vector<std::pair<const char*, const char*>> variables;
    const char* url;
    const char* reply;
  } rows[] = {
      {"no settings", {}, "https://example.com/",
       R"({"version":1,"proxy_url":null,"reason_code":"network_proxy_resolved"})"},
      {"http proxy", {{"http_proxy", "http://127.0.0.1:3128"}}, "http://example.com/",
       R"({"version":1,"proxy_url":"http://127.0.0.1:3128/","reason_code":"network_proxy_resolved"})"},
      {"socks proxy", {{"https_proxy", "socks5://127.0.0.1:1080"}}, "https://example.com/",
       R"({"version":1,"proxy_url":null,"reason_code":"network_proxy_protocol_unsupported"})"},
      {"proxy with credentials", {{"http_proxy", "http://user:secret@127.0.0.1:3128"}}, "http://example.com/",
       R"({"version":1,"proxy_url":null,"reason_code":"network_proxy_credentials_forbidden"})"},
  };
  for (const auto& row : rows) {
    Environment env;
    env.set("HOME", home.path().string());
    for (const auto& [name, value] : row.variables) env.set(name, value);
    auto answer = ask(env, std::string(R"({"version":1,"url":")") + row.url + "\"}\n");
    EXPECT_EQ(answer.reply, row.reply) << row.name;
    EXPECT_TRUE(WIFEXITED(answer.status) && WEXITSTATUS(answer.status) == 0) << row.name;
  }
  // A request it cannot read ends it with 2 and no reply.
  Environment env;
  env.set("HOME", home.path().string());
  auto refused = ask(env, R"({"version":1,"url":"ftp://example.com/"})"
                          "\n");
  EXPECT_EQ(refused.reply, "");
  EXPECT_TRUE(WIFEXITED(refused.status) && WEXITSTATUS(refused.status) == 2);
}

}  // namespace
}  // namespace kelto::test
