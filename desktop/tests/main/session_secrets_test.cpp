// A whole headless session, then a search for its secrets where they must
// not be: the desktop launches the test runtime, which probes every lane
// with its token, starts the stand-in secret store as its managed service,
// keeps the bootstrap values over the bootstrap lane and hands over a
// wrapped grant; once the desktop has ended, no file under the data root
// (the logs, the service's among them) or the state folder, and neither
// standard output nor standard error, holds any of the session's tokens or
// secrets, as text, in upper case, in hex, as raw bytes or in base64 at any
// alignment. The
// only files that may hold one are the homes made for it: a token file its
// own token, the owner-only keychain items the bootstrap values.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>
#include <sstream>
#include <utility>

#include "kelto_test_support/child.hpp"
#include "kelto_test_support/temp_dir.hpp"
#include "runtime_fixture.hpp"

namespace kelto::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string base64(std::string_view bytes, bool url) {
  const char* table = url ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                          : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::uint32_t group = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 2]);
    const std::size_t chars = std::min<std::size_t>(4, bytes.size() - i + 1);
    for (std::size_t c = 0; c < chars; ++c) out += table[(group >> (18 - 6 * c)) & 63];
  }
  return out;
}

bool is_hex(std::string_view text) {
  return text.size() % 2 == 0 && std::all_of(text.begin(), text.end(), [](char c) { return std::isxdigit(c); });
}

std::string to_hex(std::string_view bytes, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  for (unsigned char byte : bytes) {
    out += digits[byte >> 4];
    out += digits[byte & 15];
  }
  return out;
}

std::string from_hex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

// Every form a secret may take in a file: its text and its hex, each in
// either case, and for its text and (when it is hex) its bytes, the bytes
// themselves and their base64 (standard and URL alphabets) wherever in an
// encoded stream they start. The characters that an alignment shares with its neighbours are
// dropped, so each form is only the secret's own.
std::vector<std::string> forms_of(const std::string& secret) {
  std::vector<std::string> forms{secret, to_hex(secret, false), to_hex(secret, true)};
  std::string upper = secret;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  if (upper != secret) forms.push_back(upper);
  std::vector<std::string> sources{secret};
  if (is_hex(secret)) {
    sources.push_back(from_hex(secret));
    forms.push_back(sources.back());
  }
  for (const auto& source : sources) {
    for (std::size_t shift = 0; shift < 3; ++shift) {
      for (bool url : {false, true}) {
        std::string encoded = base64(std::string(shift, '\0') + source, url);
        const std::size_t head = shift == 0 ? 0 : 4;
        if (encoded.size() < head + 4 + 16) continue;
        forms.push_back(encoded.substr(head, encoded.size() - head - 4));
      }
    }
  }
  return forms;
}

std::map<std::string, std::string> report_lines(const fs::path& report, std::string_view prefix) {
  std::map<std::string, std::string> out;
  std::istringstream lines(testing::read_file(report));
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with(prefix)) continue;
    const auto equals = line.find('=');
    out[line.substr(prefix.size(), equals - prefix.size())] = line.substr(equals + 1);
  }
  return out;
}

class SessionSecrets : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto* folder : {"home", "run", "store"}) fs::create_directories(dir_ / folder);
    fs::permissions(dir_ / "run", fs::perms::owner_all);
    // The headless desktop runs until its standard input ends: a pipe this
    // test holds open until it signals the end.
    ASSERT_EQ(::mkfifo((dir_ / "input").c_str(), 0600), 0);
    input_ = ::open((dir_ / "input").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(input_, 0);
  }
  void TearDown() override {
    if (input_ >= 0) ::close(input_);
  }

  fs::path data() const { return dir_ / "data"; }
  fs::path state() const { return dir_ / "state"; }
  fs::path report() const { return dir_ / "report.txt"; }

  std::unique_ptr<testing::Child> launch() {
    std::vector<std::string> env = {
        "HOME=" + (dir_ / "home").string(),
        "XDG_RUNTIME_DIR=" + (dir_ / "run").string(),
        "PATH=/usr/bin:/bin",
        // No Secret Service: the bootstrap values go to the owner-only
        // keychain items in the state folder.
        "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (dir_ / "no-bus").string(),
        "KELTO_HOME=" + data().string(),
        "KELTO_PACKAGED_APP_STATE_DIR=" + state().string(),
        "KELTO_PACKAGED_BACKEND_URL=http://127.0.0.1:" + std::to_string(port_),
        "KELTO_ELECTRON_RESOURCES_PATH=" KELTO_PACKAGED_RUNTIME_FIXTURE,
        "KELTO_TEST_RESOURCE_DIR=" KELTO_PACKAGED_RUNTIME_FIXTURE,
        "KELTO_TEST_RUNTIME_PROGRAM=" + testing::test_runtime_program().string(),
        "KELTO_TEST_RUNTIME_REPORT=" + report().string(),
        "KELTO_TEST_RUNTIME_BEHAVIOUR=probe_lanes,secret_store",
        "KELTO_TEST_SECRET_STORE_STANDIN=" KELTO_SECRET_STORE_STANDIN,
        "KELTO_TEST_SECRET_STORE_DIR=" + (dir_ / "store").string(),
        // The service logs where the runtime's logs are confined.
        "KELTO_TEST_SECRET_STORE_LOG_DIR=" + (data() / "logs").string(),
    };
    return std::make_unique<testing::Child>(KELTO_DESKTOP_TEST_HOST, std::vector<std::string>{"--headless"}, env,
                                            dir_.path(), dir_.path(), dir_ / "input");
  }

  testing::TempDir dir_;
  std::uint16_t port_ = testing::free_loopback_port();
  int input_ = -1;
};

TEST_F(SessionSecrets, NoTokenOrSecretIsLeftInAFileOrTheOutput) {
  auto desktop = launch();
  ASSERT_TRUE(testing::wait_runtime_report(report(), 90s)) << desktop->err();
  const auto lanes = testing::lane_answers(report());
  const auto store = report_lines(report(), "store ");
  const auto handoff = report_lines(report(), "handoff ");
  // The session really ran: every lane answered its token, the store came
  // up as a managed service and the round went through.
  for (auto lane : {"control", "policy", "vault_bootstrap"}) {
    ASSERT_TRUE(lanes.contains(lane) && lanes.at(lane) != "none") << lane;
    EXPECT_FALSE(lanes.at(lane).ends_with(":runtime_control_unauthorized")) << lane << " " << lanes.at(lane);
  }
  ASSERT_EQ(store.contains("start_vault") ? store.at("start_vault") : "", "accepted:") << desktop->err();
  EXPECT_EQ(store.at("admit"), "vault_bootstrap:credential_vault_session_staged");

  ::close(std::exchange(input_, -1));
  desktop->signal(SIGTERM);
  ASSERT_EQ(desktop->wait(60s), 0) << desktop->err();

  // The session's secrets: every token the desktop handed over, and those of
  // the secret-store round.
  std::map<std::string, std::string> secrets;
  for (const auto& [name, value] : handoff) {
    if (name.ends_with("_TOKEN") || name.ends_with("_KEY")) secrets[name] = value;
  }
  for (const auto* name : {"secret_root", "secret_unseal", "secret_wrapping"}) secrets[name] = store.at(name);
  ASSERT_TRUE(secrets.contains("KELTO_RUNTIME_CONTROL_TOKEN"));
  ASSERT_GE(secrets.size(), 8u);
  std::map<std::string, std::vector<std::string>> forms;
  for (const auto& [name, value] : secrets) {
    ASSERT_GE(value.size(), 16u) << name;
    forms[name] = forms_of(value);
  }

  // Where a secret is meant to be kept: a token file holds its own token
  // and nothing else, the keychain items the bootstrap values.
  const fs::path keychain = state() / "secret-items";
  auto allowed = [&](const fs::path& file, const std::string& name, const std::string& text) {
    if (file.parent_path() == keychain) return name == "secret_unseal" || name == "secret_root";
    return file.parent_path().filename() == "packaged_desktop" && file.filename().string().ends_with("token") &&
           text.find_first_not_of(" \r\n", secrets.at(name).size()) == std::string::npos &&
           text.starts_with(secrets.at(name));
  };

  std::vector<std::pair<std::string, std::string>> places = {{"standard output", desktop->out()},
                                                             {"standard error", desktop->err()}};
  std::size_t files = 0;
  for (const auto& root : {data(), state()}) {
    ASSERT_TRUE(fs::exists(root)) << root;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      if (!entry.is_regular_file()) continue;
      ++files;
      places.emplace_back(entry.path().string(), testing::read_file(entry.path()));
    }
  }
  EXPECT_GE(files, 3u);
  EXPECT_FALSE(fs::is_empty(keychain));
  for (const auto& [place, text] : places) {
    for (const auto& [name, name_forms] : forms) {
      for (const auto& form : name_forms) {
        if (text.find(form) == std::string::npos) continue;
        EXPECT_TRUE(allowed(place, name, text)) << name << " in " << place;
        break;
      }
    }
  }
}

}  // namespace
}  // namespace kelto::test
