#include "runtime/channel/families/managed/engine_probe.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "engine_fixture.hpp"
#include "kelto_core/unique_fd.hpp"
#include "kelto_test_support/temp_dir.hpp"

namespace kelto::runtime_control::managed::engine_probe {
namespace {

namespace fs = std::filesystem;
namespace fx = kelto::testing::engine_fixture;
using namespace std::chrono_literals;

constexpr std::string_view kInvalid = "managed_engine_inventory_invalid";
constexpr std::string_view kTimeout = "managed_engine_probe_timeout";

Deadline soon() { return std::chrono::steady_clock::now() + 30s; }

std::string code_of(const auto& result) { return result ? std::string("ok") : result.error().code(); }

// Expected texts computed with another JSON library (sorted keys, compact,
// ASCII only) with DEL escaped afterwards.
TEST(CanonicalAscii, MatchesIndependentlyComputedTexts) {
  struct Case {
    std::string_view input;
    std::string_view expected;
  };
  const std::vector<Case> cases = {
      {R"({"b":1,"a":"\u00e9"})", R"({"a":"\u00e9","b":1})"},
      {R"({"s":"q\"b\\s\/\b\t\n\f\r\u0000\u001f\u007f~"})", R"({"s":"q\"b\\s/\b\t\n\f\r\u0000\u001f\u007f~"})"},
      {R"({ "z": [18446744073709551615, 0, [], {}], "t": true, "n": null, "f": false, "e": "\ud83d\ude00" })",
       R"({"e":"\ud83d\ude00","f":false,"n":null,"t":true,"z":[18446744073709551615,0,[],{}]})"},
      {R"({"\u00e9":1,"z":2,"Z":3,"a\u0000":4,"\ud83d\ude00":5,"\uffff":6})",
       R"({"Z":3,"a\u0000":4,"z":2,"\u00e9":1,"\uffff":6,"\ud83d\ude00":5})"},
  };
  for (const auto& c : cases) {
    auto value = json::parse(c.input);
    ASSERT_TRUE(value) << c.input;
    auto text = canonical_ascii(*value);
    ASSERT_TRUE(text) << c.input;
    EXPECT_EQ(*text, c.expected);
  }
  EXPECT_EQ(canonical_ascii(*json::parse(R"({"b":1,"a":"\u00e9"})"))->size(), 20u);
}

TEST(CanonicalAscii, RefusesWhatHasNoCanonicalForm) {
  for (std::string_view input : {R"({"a":-1})", R"([1.0])", R"({"a":{"b":1e2}})", R"({"a":1,"a":2})"}) {
    EXPECT_EQ(code_of(canonical_ascii(*json::parse(input))), kInvalid) << input;
  }
  EXPECT_EQ(code_of(canonical_ascii(json::Value(std::string("\xff")))), kInvalid);
}

TEST(EngineProbe, RelativePathRules) {
  for (std::string_view good : {"a", "bin/python3.12", "a.b/c..d/.e"}) {
    EXPECT_EQ(relative_path(good).value_or(""), good);
  }
  const std::string too_long(4097, 'a');
  for (std::string_view bad : {std::string_view(""), std::string_view("a/../b"), std::string_view("a//b"),
                               std::string_view("/a"), std::string_view("a/"), std::string_view("./a"),
                               std::string_view("c:x"), std::string_view("a\\b"), std::string_view("a\nb"),
                               std::string_view("a\rb"), std::string_view("a\0b", 3), std::string_view(too_long)}) {
    EXPECT_FALSE(relative_path(bad)) << bad;
  }
  EXPECT_TRUE(relative_path(std::string(4096, 'a')));
}

TEST(EngineProbe, RegularFilesOnly) {
  kelto::testing::TempDir dir;
  fx::write_file(dir / "real/file", "abc");
  fs::create_directory_symlink(dir / "real", dir / "alias");
  fx::write_file(dir / "linked", "abc");
  fs::create_hard_link(dir / "linked", dir / "linked2");
  fx::write_file(dir / "group", "abc", fs::perms(0664));
  fx::write_file(dir / "other", "abc", fs::perms(0646));
  fs::create_symlink(dir / "real/file", dir / "symlink");
  ::mkfifo((dir / "fifo").c_str(), 0600);

  EXPECT_TRUE(regular_metadata(dir / "real/file"));
  EXPECT_EQ(read_regular(dir / "real/file", 3, soon()).value_or(""), "abc");
  for (const char* bad : {"alias/file", "linked", "group", "other", "symlink", "fifo", "missing", "real"}) {
    EXPECT_EQ(code_of(regular_metadata(dir / bad)), kInvalid) << bad;
    EXPECT_EQ(code_of(read_regular(dir / bad, 100, soon())), kInvalid) << bad;
  }
  EXPECT_EQ(code_of(read_regular(dir / "real/file", 2, soon())), kInvalid);
  EXPECT_EQ(code_of(read_regular(dir / "real/file", 3, std::chrono::steady_clock::now())), kTimeout);
}

TEST(EngineProbe, InventoryNamesSkipOnlyTheTopLevelInventory) {
  kelto::testing::TempDir dir;
  fx::write_file(dir / "inventory.json", "{}");
  fx::write_file(dir / "a/inventory.json", "{}");
  fx::write_file(dir / "a/b/c", "x");
  fs::create_directories(dir / "empty");
  auto names = inventory_names(dir.path(), soon());
  ASSERT_TRUE(names) << names.error();
  EXPECT_EQ(*names, (std::set<std::string>{"a/b/c", "a/inventory.json"}));

  fs::create_directory_symlink(dir / "a", dir / "d");
  EXPECT_EQ(code_of(inventory_names(dir.path(), soon())), kInvalid);
  EXPECT_EQ(code_of(inventory_names(dir / "d", soon())), kInvalid);
  EXPECT_EQ(code_of(inventory_names(dir / "a", std::chrono::steady_clock::now())), kTimeout);
}

// One installation under a fresh engine root, verified as the system-one
// engine would be.
struct Engine {
  kelto::testing::TempDir dir;
  fs::path root = dir / "model-engines";
  fx::BuiltEngine built;
  ManagedPreparationRequest request;
  std::vector<std::string_view> candidates{"mlx-vlm"};

  explicit Engine(fx::EngineSpec spec = {}) : built(fx::build_engine(root, std::move(spec))) {
    request = fx::system_one_request(built.fingerprint);
  }
  Result<VerifiedEngineInventory> verify(Deadline deadline = soon()) const {
    return archive_engine(root, candidates, request, built.interpreter, deadline);
  }
  fs::path file(std::string_view relative) const { return built.installation / relative; }
};

TEST(EngineProbe, VerifiesAnIntactInstallation) {
  Engine engine;
  auto verified = engine.verify();
  ASSERT_TRUE(verified) << verified.error();
  EXPECT_EQ(verified->installation, engine.built.installation);
  EXPECT_EQ(verified->active_path, engine.built.engine_dir / "active.json");
  EXPECT_EQ(verified->files, (std::set<std::string>{"bin/python3.12", "lib/python3.12/site-packages/mlx/__init__.py",
                                                    "lib/python3.12/site-packages/mlx/core.py"}));
  ASSERT_EQ(verified->identities.size(), 5u);
  EXPECT_EQ(verified->identities[1].path, engine.built.installation / "inventory.json");
  EXPECT_TRUE(revalidate(*verified, soon()));
}

// Reads of exactly one chunk, a chunk and a byte, and a deeper tree.
TEST(EngineProbe, ChunkBoundariesAndNesting) {
  fx::EngineSpec spec;
  spec.files = {{"one", {std::string(65'536, 'a'), false, std::nullopt}},
                {"two", {std::string(65'537, 'b'), false, std::nullopt}},
                {"empty", {"", false, std::nullopt}},
                {"d/e/f/g/h", {"deep", false, std::nullopt}}};
  Engine engine(spec);
  auto verified = engine.verify();
  ASSERT_TRUE(verified) << verified.error();
  EXPECT_EQ(verified->files.size(), 5u);
}

TEST(EngineProbe, RefusesTamperedInstallations) {
  struct Case {
    std::string name;
    std::function<void(Engine&)> tamper;
    std::string_view expected = kInvalid;
  };
  const std::string core = "lib/python3.12/site-packages/mlx/core.py";
  const std::vector<Case> cases = {
      {"symlinked engine file",
       [&](Engine& e) {
         fx::write_file(e.dir / "elsewhere", std::string(70'000, 'x'));
         fs::remove(e.file(core));
         fs::create_symlink(e.dir / "elsewhere", e.file(core));
       }},
      {"second hard link", [&](Engine& e) { fs::create_hard_link(e.file(core), e.dir / "second"); }},
      {"group-writable engine file", [&](Engine& e) { fs::permissions(e.file(core), fs::perms(0664)); }},
      {"other-writable inventory",
       [&](Engine& e) { fs::permissions(e.file("inventory.json"), fs::perms(0646)); }},
      {"extra file", [&](Engine& e) { fx::write_file(e.file("lib/extra.py"), "x"); }},
      {"extra empty file in a new directory", [&](Engine& e) { fx::write_file(e.file("new/dir/x"), ""); }},
      {"missing file", [&](Engine& e) { fs::remove(e.file(core)); }},
      {"size one byte more", [&](Engine& e) { fx::write_file(e.file(core), std::string(70'001, 'x')); }},
      {"size one byte less", [&](Engine& e) { fx::write_file(e.file(core), std::string(69'999, 'x')); }},
      {"same size, other bytes", [&](Engine& e) { fx::write_file(e.file(core), std::string(70'000, 'y')); }},
      {"fifo among the files", [&](Engine& e) { ::mkfifo(e.file("pipe").c_str(), 0600); }},
      {"symbolic link above the engine root",
       [&](Engine& e) {
         fs::rename(e.root, e.dir / "real-engines");
         fs::create_directory_symlink(e.dir / "real-engines", e.root);
       }},
      {"request names another fingerprint", [&](Engine& e) { e.request.engine_fingerprint.assign(64, 'f'); }},
      {"upper-case request fingerprint",
       [&](Engine& e) {
         for (auto& c : e.request.engine_fingerprint) c = static_cast<char>(std::toupper(c));
       }},
      {"request names another version", [&](Engine& e) { e.request.engine_version = "0.29.2"; }},
      {"another interpreter path", [&](Engine& e) { e.built.interpreter = e.built.installation / "bin/python3"; }},
      {"no candidate installed", [&](Engine& e) { e.candidates = {"mlx-lm"}; }},
      {"two candidates name the fingerprint",
       [&](Engine& e) {
         fs::create_directories(e.root / "mlx-embedding");
         fs::copy(e.root / "mlx-vlm", e.root / "mlx-embedding", fs::copy_options::recursive);
         e.candidates = {"mlx-vlm", "mlx-embedding"};
       }},
      {"active names a missing installation",
       [&](Engine& e) {
         fs::rename(e.built.installation, e.built.engine_dir / "installations/ffffffffffffffffffffffffffffffff");
       }},
      {"active.json for another engine id",
       [&](Engine& e) {
         fx::write_file(e.built.engine_dir / "active.json",
                        "{\"schema_version\":1,\"engine_id\":\"mlx-lm\",\"runtime_target\":\"macos-arm64-mlx\","
                        "\"installation_id\":\"0123456789abcdef0123456789abcdef\",\"engine_fingerprint\":\"" +
                            e.built.fingerprint + "\"}");
       }},
      {"past deadline", [](Engine&) {}, kTimeout},
  };
  for (const auto& c : cases) {
    Engine engine;
    c.tamper(engine);
    const Deadline deadline = c.expected == kTimeout ? std::chrono::steady_clock::now() : soon();
    EXPECT_EQ(code_of(engine.verify(deadline)), c.expected) << c.name;
  }
}

TEST(EngineProbe, InventoryContentRules) {
  struct Case {
    std::string name;
    std::function<void(fx::EngineSpec&)> edit;
  };
  const std::vector<Case> cases = {
      {"fractional number", [](fx::EngineSpec& s) { s.extra_members = ",\"notes\":1.0"; }},
      {"negative number", [](fx::EngineSpec& s) { s.extra_members = ",\"notes\":-1"; }},
      {"dot-dot segment", [](fx::EngineSpec& s) { s.files["a/../b"] = {"x", false, std::nullopt}; }},
      {"empty segment", [](fx::EngineSpec& s) { s.files["a//b"] = {"x", false, std::nullopt}; }},
      {"colon", [](fx::EngineSpec& s) { s.files["a:b"] = {"x", false, std::nullopt}; }},
      {"interpreter outside the files", [](fx::EngineSpec& s) { s.python = "../python"; }},
  };
  for (const auto& c : cases) {
    fx::EngineSpec spec;
    c.edit(spec);
    Engine engine(spec);
    EXPECT_EQ(code_of(engine.verify()), kInvalid) << c.name;
  }
  // Members not read are still covered by the fingerprint.
  fx::EngineSpec covered;
  covered.extra_members = ",\"notes\":\"anything\"";
  Engine engine(covered);
  EXPECT_TRUE(engine.verify());
}

TEST(EngineProbe, DocumentReaders) {
  const std::string fp(64, 'a');
  const std::string active = "{\"schema_version\":1,\"engine_id\":\"mlx-vlm\",\"runtime_target\":\"macos-arm64-mlx\","
                             "\"installation_id\":\"0123456789abcdef0123456789abcdef\",\"engine_fingerprint\":\"" +
                             fp + "\"}";
  EXPECT_TRUE(read_active(active, "mlx-vlm", fp));
  auto with = [&](std::string_view from, std::string_view to) {
    std::string text = active;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  for (const auto& bad :
       {with("\"schema_version\":1", "\"schema_version\":2"), with("\"schema_version\":1", "\"schema_version\":1.0"),
        with("0123456789abcdef0123456789abcdef", "0123456789ABCDEF0123456789ABCDEF"),
        with("0123456789abcdef0123456789abcdef", "0123456789abcdef0123456789abcde"),
        with("macos-arm64-mlx", "linux-x86_64"), with("{", "{\"engine_id\":\"mlx-vlm\","), std::string("[]"),
        std::string("{")}) {
    EXPECT_EQ(code_of(read_active(bad, "mlx-vlm", fp)), kInvalid) << bad;
  }

  const std::string head = R"({"engine_id":"e","executables":{"python":"p"},"runtime_target":"macos-arm64-mlx",)"
                           R"("schema_version":1,"version":"v","files":{)";
  auto record = [](std::size_t i) {
    return "\"f" + std::to_string(i) + "\":{\"sha256\":\"x\",\"size_bytes\":1}";
  };
  EXPECT_EQ(code_of(read_inventory(head + "}}", "e")), kInvalid);
  std::string most = head;
  for (std::size_t i = 0; i < 65'536; ++i) most += (i ? "," : "") + record(i);
  auto read = read_inventory(most + "}}", "e");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->files.size(), 65'536u);
  EXPECT_EQ(code_of(read_inventory(most + "," + record(65'536) + "}}", "e")), kInvalid);
  EXPECT_EQ(code_of(read_inventory(head + R"("a":{"sha256":"x","size_bytes":8589934593}}})", "e")), kInvalid);
  EXPECT_TRUE(read_inventory(head + R"("a":{"sha256":"x","size_bytes":8589934592}}})", "e"));
}

TEST(EngineProbe, ChangesAfterVerificationAreCaughtByRevalidation) {
  struct Case {
    std::string name;
    std::function<void(Engine&)> change;
  };
  const std::vector<Case> cases = {
      {"touched engine file",
       [](Engine& e) {
         const struct timespec times[2] = {{0, UTIME_OMIT}, {1'000'000, 0}};
         ::utimensat(AT_FDCWD, e.file("bin/python3.12").c_str(), times, 0);
       }},
      {"added file", [](Engine& e) { fx::write_file(e.file("added"), ""); }},
      {"active.json rewritten with a new installation id",
       [](Engine& e) {
         fx::write_file(e.built.engine_dir / "active.json",
                        "{\"installation_id\":\"ffffffffffffffffffffffffffffffff\"}");
       }},
      {"engine file made group-writable",
       [](Engine& e) { fs::permissions(e.file("bin/python3.12"), fs::perms(0775)); }},
  };
  for (const auto& c : cases) {
    Engine engine;
    auto verified = engine.verify();
    ASSERT_TRUE(verified) << verified.error();
    c.change(engine);
    EXPECT_EQ(code_of(revalidate(*verified, soon())), kInvalid) << c.name;
  }
  Engine engine;
  auto verified = engine.verify();
  ASSERT_TRUE(verified);
  EXPECT_EQ(code_of(revalidate(*verified, std::chrono::steady_clock::now())), kTimeout);
}

// A deadline that passes while a large file is hashed ends the walk within
// about one chunk instead of after the whole file.
TEST(EngineProbe, DeadlineEndsHashing) {
  fx::EngineSpec spec;
  spec.files = {{"weights", {std::string(), false, std::nullopt}}};
  Engine engine(spec);
  // A sparse file is quick to make; the inventory is written over its bytes.
  const std::uint64_t size = 128ull << 20;
  {
    UniqueFd fd(::open(engine.file("weights").c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    ASSERT_EQ(::ftruncate(fd.get(), static_cast<off_t>(size)), 0);
  }
  const std::string zeros_digest = [&] {
    Sha256 digest;
    const std::string block(1 << 20, '\0');
    for (std::uint64_t i = 0; i < size / block.size(); ++i) digest.update(block);
    return *digest.finish();
  }();
  const std::string inventory = engine.file("inventory.json");
  std::ifstream in(inventory);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string old_record = "\"weights\":{\"sha256\":\"" + fx::hex_sha256("") + "\",\"size_bytes\":0}";
  ASSERT_NE(text.find(old_record), std::string::npos);
  text.replace(text.find(old_record), old_record.size(),
               "\"weights\":{\"sha256\":\"" + zeros_digest + "\",\"size_bytes\":" + std::to_string(size) + "}");
  // The fingerprint changes with the inventory; rewrite it and active.json.
  const auto body = text.substr(text.find(',') + 1);
  const std::string fingerprint = fx::hex_sha256("{" + body);
  fx::write_file(inventory, "{\"engine_fingerprint\":\"" + fingerprint + "\"," + body);
  std::ifstream active_in(engine.built.engine_dir / "active.json");
  std::string active((std::istreambuf_iterator<char>(active_in)), std::istreambuf_iterator<char>());
  active.replace(active.find(engine.built.fingerprint), 64, fingerprint);
  fx::write_file(engine.built.engine_dir / "active.json", active);
  engine.request.engine_fingerprint = fingerprint;
  ASSERT_TRUE(engine.verify()) << "the rewritten fixture verifies without a deadline";
  // Timed once the file's pages are cached, as they are for the run below.
  const auto whole_start = std::chrono::steady_clock::now();
  ASSERT_TRUE(engine.verify());
  const auto whole = std::chrono::steady_clock::now() - whole_start;

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(code_of(engine.verify(start + 5ms)), kTimeout);
  EXPECT_LT(std::chrono::steady_clock::now() - start, whole / 2);
}

}  // namespace
}  // namespace kelto::runtime_control::managed::engine_probe
