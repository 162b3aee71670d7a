// The XDG base directories against the environments a desktop meets.

#include "kelto_platform/xdg_folders.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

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

namespace fs = std::filesystem;

void put(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::optional<std::string> text_of(const fs::path& path) {
  if (fs::is_symlink(path) || !fs::is_regular_file(path)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// An old and a new root in a temporary folder.
struct Roots {
  explicit Roots(const fs::path& base) : old_root(base / "old"), new_root(base / "new") {
    fs::create_directories(old_root);
    fs::create_directories(new_root.parent_path());
  }
  fs::path old_root;
  fs::path new_root;
};

TEST(XdgMoveOnce, AnOldFileMovesOnceAndANewerFileIsNeverReplaced) {
  testing::TempDir dir;
  Roots r(dir.path());
  put(r.old_root / "logs" / "app.log", "old");
  ::chmod((r.old_root / "logs" / "app.log").c_str(), 0600);
  EXPECT_EQ(move_once(r.old_root, r.new_root, "logs/app.log"), Moved::moved);
  EXPECT_EQ(text_of(r.new_root / "logs" / "app.log"), "old");
  EXPECT_EQ(mode_of(r.new_root / "logs" / "app.log"), 0600u);
  EXPECT_EQ(mode_of(r.new_root / "logs"), 0700u);
  EXPECT_FALSE(fs::exists(r.old_root / "logs" / "app.log"));
  // A second start finds nothing left to move.
  EXPECT_EQ(move_once(r.old_root, r.new_root, "logs/app.log"), Moved::nothing);

  // The file written since by the new version wins over an old copy.
  put(r.old_root / "logs" / "app.log", "stale");
  put(r.new_root / "logs" / "app.log", "newer");
  EXPECT_EQ(move_once(r.old_root, r.new_root, "logs/app.log"), Moved::kept);
  EXPECT_EQ(text_of(r.new_root / "logs" / "app.log"), "newer");
  EXPECT_EQ(text_of(r.old_root / "logs" / "app.log"), "stale");

  // Nothing to move makes no folder on the new side.
  EXPECT_EQ(move_once(r.old_root, dir / "untouched", "desktop/x.json"), Moved::nothing);
  EXPECT_FALSE(fs::exists(dir / "untouched"));
  EXPECT_EQ(move_once(dir / "no-old-root", dir / "untouched", "x"), Moved::nothing);
  EXPECT_FALSE(fs::exists(dir / "untouched"));
}

TEST(XdgMoveOnce, ALinkInTheOldFolderIsRefusedAndLeftAlone) {
  testing::TempDir dir;
  Roots r(dir.path());
  put(dir / "elsewhere" / "secret", "outside");
  fs::create_directories(r.old_root / "desktop");
  fs::create_symlink(dir / "elsewhere" / "secret", r.old_root / "desktop" / "file.json");
  fs::create_directory_symlink(dir / "elsewhere", r.old_root / "linked");
  for (const char* relative : {"desktop/file.json", "linked/secret", "linked", "../elsewhere/secret"}) {
    SCOPED_TRACE(relative);
    EXPECT_EQ(move_once(r.old_root, r.new_root, relative), Moved::refused);
  }
  EXPECT_FALSE(fs::exists(r.new_root / "desktop" / "file.json"));
  EXPECT_FALSE(fs::exists(r.new_root / "linked"));
  EXPECT_TRUE(fs::is_symlink(r.old_root / "desktop" / "file.json"));
  EXPECT_EQ(text_of(dir / "elsewhere" / "secret"), "outside");

  // Inside a folder that is merged, a link stays behind too.
  put(r.old_root / "state" / "a", "a");
  fs::create_symlink(dir / "elsewhere" / "secret", r.old_root / "state" / "b");
  fs::create_directories(r.new_root / "state");
  EXPECT_EQ(move_once(r.old_root, r.new_root, "state"), Moved::kept);
  EXPECT_EQ(text_of(r.new_root / "state" / "a"), "a");
  EXPECT_FALSE(fs::exists(r.new_root / "state" / "b"));
  EXPECT_TRUE(fs::is_symlink(r.old_root / "state" / "b"));
}

TEST(XdgMoveOnce, FoldersMoveWholeOrMergeEntryByEntry) {
  testing::TempDir dir;
  Roots r(dir.path());
  put(r.old_root / "items" / "one", "1");
  put(r.old_root / "items" / "deep" / "two", "2");
  EXPECT_EQ(move_once(r.old_root, r.new_root, "items"), Moved::moved);
  EXPECT_EQ(text_of(r.new_root / "items" / "deep" / "two"), "2");
  EXPECT_FALSE(fs::exists(r.old_root / "items"));

  // Merging the roots: what the new side lacks comes over, what it has
  // stays, and the old root goes once it is empty.
  put(r.old_root / "a", "old a");
  put(r.old_root / "items" / "one", "old one");
  put(r.old_root / "items" / "three", "3");
  put(r.new_root / "items" / "one", "new one");
  EXPECT_EQ(move_once(r.old_root, r.new_root, ""), Moved::kept);
  EXPECT_EQ(text_of(r.new_root / "a"), "old a");
  EXPECT_EQ(text_of(r.new_root / "items" / "three"), "3");
  EXPECT_EQ(text_of(r.new_root / "items" / "one"), "new one");
  EXPECT_EQ(text_of(r.old_root / "items" / "one"), "old one");
  fs::remove(r.old_root / "items" / "one");
  EXPECT_EQ(move_once(r.old_root, r.new_root, ""), Moved::moved);
  EXPECT_FALSE(fs::exists(r.old_root));
}

TEST(XdgMoveOnce, AcrossFileSystemsTheFileIsCopiedThenTheOldOneRemoved) {
  testing::TempDir dir;
  fs::path other = fs::path("/dev/shm") / ("kelto-move-" + std::to_string(::getpid()));
  struct stat a {}, b {};
  if (::stat("/dev/shm", &b) != 0 || ::stat(dir.path().c_str(), &a) != 0 || a.st_dev == b.st_dev) {
    GTEST_SKIP() << "no second file system";
  }
  fs::remove_all(other);
  put(other / "logs" / "app.log", "across");
  put(other / "logs" / "kept.log", "old");
  put(other / "items" / "one", "1");
  ::chmod((other / "logs" / "app.log").c_str(), 0640);
  put(dir / "new" / "logs" / "kept.log", "new");
  EXPECT_EQ(move_once(other, dir / "new", "logs/app.log"), Moved::moved);
  EXPECT_EQ(move_once(other, dir / "new", "logs/kept.log"), Moved::kept);
  EXPECT_EQ(move_once(other, dir / "new", "items"), Moved::moved);
  EXPECT_EQ(text_of(dir / "new" / "logs" / "app.log"), "across");
  EXPECT_EQ(mode_of(dir / "new" / "logs" / "app.log"), 0640u);
  EXPECT_EQ(text_of(dir / "new" / "logs" / "kept.log"), "new");
  EXPECT_EQ(text_of(dir / "new" / "items" / "one"), "1");
  EXPECT_FALSE(fs::exists(other / "logs" / "app.log"));
  EXPECT_FALSE(fs::exists(other / "items"));
  // No temporary file is left beside the moved ones.
  for (const auto& entry : fs::directory_iterator(dir / "new" / "logs")) {
    EXPECT_NE(entry.path().filename().string().front(), '.') << entry.path();
  }
  fs::remove_all(other);
}

}  // namespace
}  // namespace kelto::platform::xdg
