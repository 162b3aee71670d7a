#include "kelto_core/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "kelto_test_support/temp_dir.hpp"

namespace kelto::files {
namespace {

TEST(ReadBounded, RefusesWhatIsTooLargeOrNotARegularFile) {
  testing::TempDir dir;
  std::ofstream(dir / "f") << "12345";
  EXPECT_EQ(read_bounded(dir / "f", 5).value(), "12345");
  EXPECT_EQ(read_bounded(dir / "f", 4).error(), "file_too_large");
  EXPECT_EQ(read_bounded(dir / "none", 4).error(), "file_not_found");
  EXPECT_EQ(read_bounded(dir.path(), 4).error(), "file_not_regular");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(read_bounded(dir / "fifo", 4).error(), "file_not_regular");
}

}  // namespace
}  // namespace kelto::files
