#include "runtime/channel/protocol/operation.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace kelto::runtime_control {
namespace {

TEST(OperationVocabulary, IndexesNamesAndShapesAreFixed) {
  EXPECT_EQ(name_of(Operation::private_inference_broker), "private_inference_broker");
  EXPECT_EQ(*operation_by_index(0), Operation::private_inference_broker);
  EXPECT_EQ(*operation_by_index(215), Operation::relay_check);
  EXPECT_EQ(*operation_by_index(5), Operation::credential_management);
  EXPECT_EQ(*operation_by_name("stop_stt"), Operation::stop_stt);
  EXPECT_EQ(static_cast<int>(Operation::stop_stt), 13);
  EXPECT_EQ(static_cast<int>(Operation::stop_tts), 16);
  EXPECT_FALSE(operation_by_index(216));
  EXPECT_FALSE(operation_by_name("stop_stt "));
  EXPECT_FALSE(operation_by_name("Status_backend"));
  EXPECT_FALSE(operation_by_name(std::string(41, 'a')));

  std::set<std::string_view> names;
  int shapes[6] = {};
  for (std::uint64_t i = 0; i < kOperationCount; ++i) {
    auto op = *operation_by_index(i);
    names.insert(name_of(op));
    EXPECT_EQ(operation_by_name(name_of(op)), op);
    EXPECT_GE(name_of(op).size(), 8u);
    EXPECT_LE(name_of(op).size(), 40u);
    ++shapes[static_cast<int>(info(op).shape)];
  }
  EXPECT_EQ(names.size(), kOperationCount);
  EXPECT_EQ(shapes[static_cast<int>(Shape::no_payload)], 14);
  EXPECT_EQ(shapes[static_cast<int>(Shape::no_fields)], 8);
  EXPECT_EQ(shapes[static_cast<int>(Shape::inline_fields)], 122);
  EXPECT_EQ(shapes[static_cast<int>(Shape::carried_request)], 4);
  EXPECT_EQ(shapes[static_cast<int>(Shape::named_record)], 64);
  EXPECT_EQ(shapes[static_cast<int>(Shape::library_request)], 4);
}

}  // namespace
}  // namespace kelto::runtime_control
