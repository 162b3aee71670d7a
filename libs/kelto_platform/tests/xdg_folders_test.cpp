// The XDG base directories against the environments a desktop meets.

#include "kelto_platform/xdg_folders.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "kelto_test_support/temp_dir.hpp"

namespace kelto::platform::xdg {
namespace {

TEST(XdgFolders, TheVariablesWinWhenAbsoluteAndHomeStandsInOtherwise) {
  using Entries = std::vector<std::string>;
  struct Case {
    const char* name;
    Entries env;
    Base base;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"data default", {"HOME=/h"}, Base::data, "/h/.local/share/kelto"},
      {"config default", {"HOME=/h"}, Base::config, "/h/.config/kelto"},
      {"cache default", {"HOME=/h"}, Base::cache, "/h/.cache/kelto"},
      {"state default", {"HOME=/h"}, Base::state, "/h/.local/state/kelto"},
      {"data set", {"HOME=/h", "XDG_DATA_HOME=/d"}, Base::data, "/d/kelto"},
      {"config set", {"HOME=/h", "XDG_CONFIG_HOME=/c"}, Base::config, "/c/kelto"},
      {"cache set", {"HOME=/h", "XDG_CACHE_HOME=/k"}, Base::cache, "/k/kelto"},
      {"state set", {"HOME=/h", "XDG_STATE_HOME=/s"}, Base::state, "/s/kelto"},
      {"one variable moves only its own base", {"HOME=/h", "XDG_DATA_HOME=/d"}, Base::state,
       "/h/.local/state/kelto"},
      {"relative is ignored", {"HOME=/h", "XDG_DATA_HOME=rel/d"}, Base::data, "/h/.local/share/kelto"},
      {"empty is ignored", {"HOME=/h", "XDG_CONFIG_HOME="}, Base::config, "/h/.config/kelto"},
      {"set without HOME", {"XDG_CACHE_HOME=/k"}, Base::cache, "/k/kelto"},
      {"no HOME", {}, Base::data, std::nullopt},
      {"relative HOME", {"HOME=h"}, Base::data, std::nullopt},
      {"empty HOME", {"HOME="}, Base::state, std::nullopt},
  };
  for (const auto& c : cases) {
    auto dir = app_dir(Environment::from_entries(c.env), c.base);
    EXPECT_EQ(dir ? std::optional<std::string>(dir->string()) : std::nullopt, c.expected) << c.name;
  }
  EXPECT_EQ(app_dir(Environment::from_entries({"HOME=/h"}), Base::data, "kelto-dev"), "/h/.local/share/kelto-dev");
}

TEST(XdgFolders, TheRuntimeFolderIsUsedOnlyWhenItIsThisUsersAlone) {
  testing::TempDir dir;
  auto fallback = std::filesystem::path("/tmp") / ("kelto-" + std::to_string(::getuid()));
  auto at = [](const std::filesystem::path& runtime) {
    return runtime_dir(Environment::from_entries({"XDG_RUNTIME_DIR=" + runtime.string()}));
  };
  std::filesystem::create_directories(dir / "private");
  ::chmod((dir / "private").c_str(), 0700);
  EXPECT_EQ(at(dir / "private"), dir / "private" / "kelto");

  std::filesystem::create_directories(dir / "shared");
  ::chmod((dir / "shared").c_str(), 0755);
  EXPECT_EQ(at(dir / "shared"), fallback);
  std::filesystem::create_directory_symlink(dir / "private", dir / "link");
  EXPECT_EQ(at(dir / "link"), fallback);
  EXPECT_EQ(at(dir / "missing"), fallback);
  EXPECT_EQ(runtime_dir(Environment::from_entries({"XDG_RUNTIME_DIR=relative"})), fallback);
  EXPECT_EQ(runtime_dir(Environment{}), fallback);
  std::filesystem::create_directories(dir / "theirs");
  ::chmod((dir / "theirs").c_str(), 0700);
  if (::chown((dir / "theirs").c_str(), 65534, 65534) == 0 && ::getuid() != 65534) {
    EXPECT_EQ(at(dir / "theirs"), fallback);
  }
}

}  // namespace
}  // namespace kelto::platform::xdg
