// Window placement: the data root, the file, the geometry and the hooks on
// headless windows.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "harness.hpp"
#include "kelto_test_support/child.hpp"
#include "kelto_test_support/temp_dir.hpp"
#include "launch/desktop_folders.hpp"
#include "main/window/native_window_placement.hpp"
#include "main/window/window_placement.hpp"

namespace kelto::test {
namespace {

using window_placement::Rect;
using window_placement::RestoredPlacement;
using window_placement::SavedPlacement;
using window_placement::WindowKind;

TEST(Placement, LabelsMapToKinds) {
  EXPECT_EQ(window_placement::kind_for_label("main"), WindowKind::main);
  EXPECT_EQ(window_placement::kind_for_label("chat-"), WindowKind::chat);
  EXPECT_EQ(window_placement::kind_for_label("chat-abc"), WindowKind::chat);
  for (const char* other : {"chat", "Main", "", "main2", "computer-use-preview"}) {
    EXPECT_EQ(window_placement::kind_for_label(other), std::nullopt) << other;
  }
}

TEST(Placement, TheDataRootComesFromTheFirstSetVariable) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> vars;
    bool packaged;
    std::optional<std::string> root;
  };
  const Case cases[] = {
      {{{"KELTO_PACKAGED_DATA_ROOT", "/p"}, {"KELTO_HOME", "/k"}}, true, "/p"},
      {{{"KELTO_PACKAGED_DATA_ROOT", "/p"}, {"KELTO_HOME", "/k"}}, false, "/k"},
      {{{"KELTO_HOME", "   "}, {"KELTO_DATA_ROOT", " /d "}}, true, "/d"},
      {{{"HOME", "/h"}}, true, "/h/.kelto"},
      {{{"HOME", "/h"}}, false, "/h/.kelto-dev"},
      {{}, true, std::nullopt},
  };
  for (const auto& c : cases) {
    Environment env;
    for (auto [k, v] : c.vars) env.set(k, v);
    auto root = desktop_folders::data_root_set(env, c.packaged);
    if (!root) root = desktop_folders::earlier_data_root(env, c.packaged);
    EXPECT_EQ(root ? std::optional<std::string>(root->string()) : std::nullopt, c.root);
  }
}

TEST(Placement, GeometryFitsTheBestMatchingScreen) {
  Rect area{0, 25, 1280, 720};
  EXPECT_EQ(window_placement::first_launch(WindowKind::main, area), (RestoredPlacement{0, 25, 1280, 720, 720, 560, false}));
  EXPECT_EQ(window_placement::first_launch(WindowKind::chat, area), (RestoredPlacement{90, 25, 1100, 720, 720, 520, false}));
  EXPECT_EQ(window_placement::first_launch(WindowKind::main, Rect{0, 0, 1919.5, 1079.5}),
            (RestoredPlacement{159, 89, 1600, 900, 720, 560, false}));

  Rect screen{0, 0, 1440, 875};
  EXPECT_EQ(window_placement::restore(WindowKind::main, SavedPlacement{-100, -100, 5000, 5000, false}, {screen}, screen),
            (RestoredPlacement{0, 0, 1440, 875, 720, 560, false}));
  EXPECT_EQ(window_placement::restore(WindowKind::main, SavedPlacement{100, 100, 300, 200, true}, {screen}, screen),
            (RestoredPlacement{100, 100, 720, 560, 720, 560, true}));
  EXPECT_EQ(window_placement::restore(WindowKind::chat, SavedPlacement{100, 100, 300, 200, false}, {screen}, screen),
            (RestoredPlacement{100, 100, 720, 520, 720, 520, false}));
  Rect small{0, 0, 600, 400};
  EXPECT_EQ(window_placement::restore(WindowKind::main, SavedPlacement{0, 0, 300, 200, false}, {small}, small),
            (RestoredPlacement{0, 0, 600, 400, 600, 400, false}));
  // Nothing overlaps: the default, centred on the fallback, not maximised.
  Rect fallback{0, 0, 2000, 1000};
  EXPECT_EQ(window_placement::restore(WindowKind::main, SavedPlacement{5000, 5000, 800, 600, true}, {screen}, fallback),
            window_placement::first_launch(WindowKind::main, fallback));
  // Equal overlaps: the screen listed first.
  Rect left{0, 0, 1000, 800};
  Rect right{1000, 0, 1000, 800};
  auto tie = window_placement::restore(WindowKind::main, SavedPlacement{750, 100, 500, 600, false}, {right, left}, left);
  EXPECT_EQ(tie.x, 1000);
  // An invalid saved placement or screen is not used.
  EXPECT_EQ(window_placement::restore(WindowKind::main, SavedPlacement{0, 0, 0.5, 600, false}, {screen}, screen),
            window_placement::first_launch(WindowKind::main, screen));
  EXPECT_EQ(window_placement::restore(WindowKind::main, SavedPlacement{0, 0, 800, 600, false},
                                      {Rect{0, 0, 100001, 800}}, screen),
            window_placement::first_launch(WindowKind::main, screen));
}

class PlacementFile : public ::testing::Test {
 protected:
  void write(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }
  testing::TempDir dir_;
  std::filesystem::path path_ = dir_ / "window-placement.json";
};

TEST_F(PlacementFile, AnythingUnexpectedReadsAsNothingSaved) {
  const char* valid_main = R"("main":{"x":10,"y":20.5,"width":800,"height":600,"maximized":false})";
  struct Case {
    std::string text;
    std::size_t kept;
  };
  const Case cases[] = {
      {std::string(R"({"version":1,"windows":{)") + valid_main + "}}", 1},
      {std::string(R"({"version":2,"windows":{)") + valid_main + "}}", 0},
      {std::string(R"({"version":1,"extra":0,"windows":{)") + valid_main + "}}", 0},
      {std::string(R"({"version":1,"windows":{"main":{"x":1,"y":2,"width":800,"height":600,"maximized":false,"z":0}}})"), 0},
      {std::string(R"({"version":1,"windows":{"side":{"x":1,"y":2,"width":800,"height":600,"maximized":false}}})"), 0},
      {std::string(R"({"version":1,"windows":{"main":{"x":"1","y":2,"width":800,"height":600,"maximized":false}}})"), 0},
      {std::string(R"({"version":1,"windows":{"main":[1,2,800,600,false]}})"), 0},
      {std::string(R"({"version":1,"version":1,"windows":{}})"), 0},
      {std::string(R"({"version":1,"windows":{"main":{"x":1,"y":2,"width":0.5,"height":600,"maximized":false},)") +
           R"("chat":{"x":1,"y":2,"width":700,"height":500,"maximized":true}}})",
       1},
      {std::string(R"({"version":1,"windows":{"main":{"x":100001,"y":2,"width":800,"height":600,"maximized":false}}})"), 0},
      {std::string(R"({"version":1,"windows":{)") + valid_main + "}} trailing", 0},
  };
  for (const auto& c : cases) {
    write(c.text);
    EXPECT_EQ(window_placement::read_saved(path_).size(), c.kept) << c.text;
  }
  write(R"({"version":1,"windows":{"chat":{"x":1,"y":1,"width":700,"height":500,"maximized":false},)"
        R"("chat":{"x":9,"y":9,"width":701,"height":501,"maximized":true}}})");
  auto later = window_placement::read_saved(path_);
  EXPECT_EQ(later.at(WindowKind::chat), (SavedPlacement{9, 9, 701, 501, true}));
}

TEST_F(PlacementFile, IsReadUpToSixteenKibibytes) {
  std::string body = std::string(R"({"version":1,"windows":{"main":{"x":1,"y":2,"width":800,"height":600,"maximized":false}}})");
  write(body + std::string(16384 - body.size(), ' '));
  EXPECT_EQ(window_placement::read_saved(path_).size(), 1u);
  write(body + std::string(16385 - body.size(), ' '));
  EXPECT_TRUE(window_placement::read_saved(path_).empty());
  // A pipe in the file's place would never end a read: it is refused unread.
  std::filesystem::remove(path_);
  ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
  EXPECT_TRUE(window_placement::read_saved(path_).empty());
}

TEST_F(PlacementFile, IsWrittenPrettyAndPrivatelyButNeverIntoARemovedFolder) {
  window_placement::Placements placements{{WindowKind::chat, {1, 2, 700, 500, true}},
                                          {WindowKind::main, {10.5, -20, 800, 600, false}}};
  ASSERT_TRUE(window_placement::write_saved(path_, placements));
  EXPECT_EQ(testing::read_file(path_),
            "{\n  \"version\": 1,\n  \"windows\": {\n    \"main\": {\n      \"x\": 10.5,\n      \"y\": -20.0,\n"
            "      \"width\": 800.0,\n      \"height\": 600.0,\n      \"maximized\": false\n    },\n"
            "    \"chat\": {\n      \"x\": 1.0,\n      \"y\": 2.0,\n      \"width\": 700.0,\n      \"height\": 500.0,\n"
            "      \"maximized\": true\n    }\n  }\n}\n");
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(window_placement::read_saved(path_), placements);
  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir_.path())) entries += e.is_regular_file();
  EXPECT_EQ(entries, 1);  // no temporary file left

  auto gone = dir_ / "removed" / "window-placement.json";
  EXPECT_EQ(window_placement::write_saved(gone, placements),
            std::unexpected(Reason("window_placement_data_removed")));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "removed"));
}

TEST(PlacementHooks, ObservingSkipsMinimisedAndFullscreenWindowsAndKeepsMaximisedGeometry) {
  Harness h;
  auto state = h.shell().states().get<WindowPlacementState>();
  auto main = h.shell().headless_window("main");
  auto s = main->state();
  s.outer = {300, 200};
  s.inner = {1000, 700};
  s.scale = 2.0;
  main->set_state(s);
  h.shell().deliver_window_event("main", {shell::WindowEventKind::moved, {}});
  EXPECT_EQ(state->saved(WindowKind::main), (SavedPlacement{150, 100, 500, 350, false}));
  s.minimized = true;
  s.outer = {0, 0};
  main->set_state(s);
  h.shell().deliver_window_event("main", {shell::WindowEventKind::resized, {}});
  s.minimized = false;
  s.fullscreen = true;
  main->set_state(s);
  h.shell().deliver_window_event("main", {shell::WindowEventKind::resized, {}});
  EXPECT_EQ(state->saved(WindowKind::main), (SavedPlacement{150, 100, 500, 350, false}));
  s.fullscreen = false;
  s.maximized = true;
  main->set_state(s);
  h.shell().deliver_window_event("main", {shell::WindowEventKind::resized, {}});
  EXPECT_EQ(state->saved(WindowKind::main), (SavedPlacement{150, 100, 500, 350, true}));
  // A window that cannot be asked whether it is minimised records nothing.
  s.maximized = false;
  s.fail_queries = true;
  main->set_state(s);
  h.shell().deliver_window_event("main", {shell::WindowEventKind::moved, {}});
  EXPECT_EQ(state->saved(WindowKind::main), (SavedPlacement{150, 100, 500, 350, true}));
}

TEST(PlacementHooks, AMaximisedWindowWithoutAnEntryStoresTheDefaultAndRestoresMaximised) {
  Harness h;
  auto state = h.shell().states().get<WindowPlacementState>();
  shell::WindowConfig chat;
  chat.label = "chat-1";
  ASSERT_TRUE(h.shell().create_window(chat));
  auto window = h.shell().headless_window("chat-1");
  auto s = window->state();
  s.maximized = true;
  window->set_state(s);
  h.shell().close_window("chat-1");
  EXPECT_EQ(state->saved(WindowKind::chat), (SavedPlacement{410, 140, 1100, 800, true}));
  ASSERT_TRUE(h.shell().create_window(chat));
  auto ops = h.shell().window_operations("chat-1");
  ASSERT_GE(ops.size(), 4u);
  EXPECT_EQ(ops[0], "set_min_inner_size 720.000000x520.000000");
  EXPECT_EQ(ops[1], "set_inner_size 1100.000000x800.000000");
  EXPECT_EQ(ops[2], "set_outer_position 410.000000,140.000000");
  EXPECT_EQ(ops[3], "maximize");
  auto file = window_placement::read_saved(h.state_dir() / "desktop" / "window-placement.json");
  EXPECT_TRUE(file.contains(WindowKind::chat));
}

TEST(PlacementHooks, WithoutADataRootNothingIsWritten) {
  Harness h({.env = {{"KELTO_HOME", "/nonexistent/kelto-home"}}});
  auto state = h.shell().states().get<WindowPlacementState>();
  ASSERT_TRUE(state->path());
  h.shell().close_window("main");
  EXPECT_FALSE(std::filesystem::exists("/nonexistent/kelto-home"));
}

}  // namespace
}  // namespace kelto::test
