// Tests of RTList (head offset, gap closing from the shorter side, growth) and RHashTable
// (the platform's text hash, growth by doubling, removal).
#include "platform/containers.h"

#include <gtest/gtest.h>

namespace ostak::platform {
namespace {

TEST(RTList, InsertRemoveAndGrow) {
  RTList<int> l(4);
  for (int i = 0; i < 4; ++i) l.Append(i);
  EXPECT_EQ(l.RemoveAt(0), 0);  // front side is shorter: head moves
  EXPECT_EQ(l.HeadOffsetForTesting(), 1u);
  l.Append(4);  // tail at the end of storage: elements move back to 0 first
  EXPECT_EQ(l.HeadOffsetForTesting(), 0u);
  l.Append(5);  // full: doubles
  EXPECT_EQ(l.Capacity(), 8u);
  EXPECT_EQ(l.RemoveAt(3), 4);  // back side shorter
  l.InsertAt(1, 9);
  std::vector<int> got;
  for (size_t i = 0; i < l.Count(); ++i) got.push_back(l.At(i));
  EXPECT_EQ(got, (std::vector<int>{1, 9, 2, 3, 5}));
  EXPECT_DEATH(l.At(5), "ASSERTION FAILED");
  RTList<int> fixed(1, false);
  fixed.Append(1);
  EXPECT_DEATH(fixed.Append(2), "ASSERTION FAILED");
}

TEST(RHashTable, TextKeysGrowAndRemove) {
  EXPECT_EQ(HashText(""), 0u);
  EXPECT_EQ(HashText("a"), 97u);
  EXPECT_EQ(HashText("ab"), 97u * 65599u + 98u);
  EXPECT_EQ(HashText("\xff"), 0xFFFFFFFFu);  // signed byte -1
  RHashTable<std::string, int> t;
  for (int i = 0; i < 25; ++i) t.Insert("k" + std::to_string(i), i);
  EXPECT_EQ(t.BucketCount(), 16u);  // 25 > 3 x 8
  for (int i = 0; i < 25; ++i) ASSERT_NE(t.Find("k" + std::to_string(i)), nullptr);
  EXPECT_EQ(*t.Find("k7"), 7);
  EXPECT_TRUE(t.Remove("k7"));
  EXPECT_FALSE(t.Remove("k7"));
  EXPECT_EQ(t.Find("k7"), nullptr);
  EXPECT_EQ(t.Count(), 24u);
  EXPECT_DEATH(t.Insert("k1", 0), "ASSERTION FAILED");
}

}  // namespace
}  // namespace ostak::platform
