#include "kelto_core/sha256.hpp"

#include <gtest/gtest.h>

namespace kelto {
namespace {

TEST(Sha256, KnownDigestsWholeOrInPieces) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256 pieces;
  ASSERT_TRUE(pieces.ready());
  EXPECT_TRUE(pieces.update("a"));
  EXPECT_TRUE(pieces.update(std::string_view("bc")));
  EXPECT_EQ(pieces.finish(), sha256_hex("abc"));
  // The computation ended: a second answer would be of nothing it was fed.
  EXPECT_FALSE(pieces.finish());
}

}  // namespace
}  // namespace kelto
