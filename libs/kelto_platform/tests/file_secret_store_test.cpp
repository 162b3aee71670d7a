#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "kelto_test_support/child.hpp"
#include "kelto_platform/file_secret_store.hpp"
#include "kelto_test_support/temp_dir.hpp"

namespace kelto::platform {
namespace {

namespace fs = std::filesystem;
using E = SecretItemError;

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

struct FileStoreTest : ::testing::Test {
  testing::TempDir dir;
  fs::path folder = dir / "state" / "secret-items";
  FileSecretStore store{folder};
  fs::path item(std::string_view service, std::string_view account) {
    return folder / FileSecretStore::item_file_name(service, account);
  }
};

TEST_F(FileStoreTest, KeepsOnePrivateFilePerItemAndReplacesItWhole) {
  EXPECT_EQ(store.read("svc", "unseal_key").error(), E::missing);
  EXPECT_EQ(store.exists_without_secret("svc", "unseal_key").value(), false);
  EXPECT_TRUE(store.remove("svc", "unseal_key"));
  EXPECT_FALSE(fs::exists(folder));  // nothing made before the first write

  ASSERT_TRUE(store.write("svc", "unseal_key", "first value"));
  ASSERT_TRUE(store.write("svc", "unseal_key", "second \"value\"\n"));
  ASSERT_TRUE(store.write("svc", "runtime_token", "token"));
  EXPECT_EQ(store.read_without_interaction("svc", "unseal_key")->reveal(), "second \"value\"\n");
  EXPECT_EQ(store.read("svc", "runtime_token")->reveal(), "token");
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(item("svc", "unseal_key")), 0600u);
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 2);
  // The secret is not kept as readable text.
  EXPECT_EQ(testing::read_file(item("svc", "unseal_key")).find("second"), std::string::npos);

  EXPECT_TRUE(store.exists_without_secret("svc", "runtime_token").value());
  ASSERT_TRUE(store.remove("svc", "runtime_token"));
  EXPECT_FALSE(fs::exists(item("svc", "runtime_token")));
  EXPECT_EQ(store.read("svc", "runtime_token").error(), E::missing);
  EXPECT_EQ(store.write("", "a", "x").error(), E::invalid);
}

TEST_F(FileStoreTest, FilesAndFoldersNotAsItMakesThemAreUnavailableAndLeftAlone) {
  ASSERT_TRUE(store.write("svc", "unseal_key", "value"));
  const auto file = item("svc", "unseal_key");
  struct Case {
    const char* name;
    std::function<void()> spoil;
    std::function<void()> restore;
  };
  const Case cases[] = {
      {"file mode 0644", [&] { ::chmod(file.c_str(), 0644); }, [&] { ::chmod(file.c_str(), 0600); }},
      {"folder mode 0755", [&] { ::chmod(folder.c_str(), 0755); }, [&] { ::chmod(folder.c_str(), 0700); }},
      {"second hard link", [&] { ::link(file.c_str(), (dir / "copy").c_str()); }, [&] { fs::remove(dir / "copy"); }},
      {"file is a link",
       [&] {
         fs::rename(file, dir / "real");
         fs::create_symlink(dir / "real", file);
       },
       [&] {
         fs::remove(file);
         fs::rename(dir / "real", file);
       }},
      {"another item's file",
       [&] {
         fs::rename(file, dir / "real");
         fs::copy_file(dir / "real", file);
         ::chmod(file.c_str(), 0600);
         (void)store.write("svc", "runtime_token", "other");
         fs::remove(file);
         fs::copy_file(item("svc", "runtime_token"), file);
         ::chmod(file.c_str(), 0600);
       },
       [&] {
         fs::remove(file);
         fs::rename(dir / "real", file);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.spoil();
    EXPECT_EQ(store.read_without_interaction("svc", "unseal_key").error(), E::unavailable);
    if (std::string_view(c.name) != "another item's file") {
      EXPECT_EQ(store.exists_without_secret("svc", "unseal_key").error(), E::unavailable);
      EXPECT_EQ(store.remove("svc", "unseal_key").error(), E::unavailable);
      EXPECT_EQ(store.write("svc", "unseal_key", "new").error(), E::unavailable);
    }
    c.restore();
    EXPECT_EQ(store.read("svc", "unseal_key")->reveal(), "value");
  }
}

TEST(FileSecretItem, DecodesOnlyItsOwnItemsForm) {
  auto bytes = FileSecretStore::encode_item("svc", "acc", std::string("\x01\xff", 2));
  EXPECT_EQ(FileSecretStore::decode_item(bytes, "svc", "acc")->reveal(), std::string("\x01\xff", 2));
  for (const std::string& bad : {std::string(), std::string("{}"), std::string("[1,\"svc\",\"acc\",\"00\"]"),
                                bytes + "x", std::string(R"({"version":2,"service":"svc","account":"acc","secret_hex":"00"})"),
                                std::string(R"({"version":1,"service":"svc","account":"acc","secret_hex":"0"})"),
                                std::string(R"({"version":1,"service":"svc","account":"acc","secret_hex":"00","x":1})")}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(FileSecretStore::decode_item(bad, "svc", "acc").error(), E::unavailable);
  }
  EXPECT_EQ(FileSecretStore::decode_item(bytes, "svc", "other").error(), E::unavailable);
}

}  // namespace
}  // namespace kelto::platform
