// Tests of a file's in-memory extent list: mapping with holes, runs placed into holes and merged
// with the run they continue, runs turned back into holes, validity, and the spread over tables.
#include "platform/omfs/extent_list.h"

#include <gtest/gtest.h>

namespace ostak::platform::omfs {
namespace {

TEST(ExtentListTest, DataOnlyAtBlockTenLeavesHolesAround) {
  ExtentList l;
  ASSERT_TRUE(l.Valid());
  ASSERT_EQ(l.Assign(10, 500, 1), kOk);
  EXPECT_EQ(l.entries(), (std::vector<Extent>{{kNone, 10}, {500, 1}, {kNone, kNone - 11}}));
  EXPECT_TRUE(l.Valid());
  ExtentMapping m;
  ASSERT_EQ(l.Map(3, &m), kOk);
  EXPECT_EQ(m.start, kNone);
  EXPECT_EQ(m.left, 7u);
  ASSERT_EQ(l.Map(10, &m), kOk);
  EXPECT_EQ(m.start, 500u);
  EXPECT_EQ(m.left, 1u);
  EXPECT_EQ(l.Map(kNone, &m), kFsEndOfFile);
  // Not inside one hole.
  EXPECT_EQ(l.Assign(9, 600, 2), kFsBadParameter);
  EXPECT_EQ(l.Assign(10, 600, 1), kFsBadParameter);
}

TEST(ExtentListTest, GrowingBlockByBlockStaysOneExtent) {
  ExtentList l;
  for (uint64_t b = 0; b < 20; ++b) ASSERT_EQ(l.Assign(b, 100 + b, 1), kOk);
  EXPECT_EQ(l.entries(), (std::vector<Extent>{{100, 20}, {kNone, kNone - 20}}));
  // A run placed before a run it continues merges with it too.
  ExtentList k;
  ASSERT_EQ(k.Assign(5, 205, 5), kOk);
  ASSERT_EQ(k.Assign(0, 200, 5), kOk);
  EXPECT_EQ(k.entries(), (std::vector<Extent>{{200, 10}, {kNone, kNone - 10}}));
  // A run elsewhere on disk stays apart.
  ASSERT_EQ(k.Assign(10, 900, 2), kOk);
  EXPECT_EQ(k.entries().size(), 3u);
}

TEST(ExtentListTest, UnassignMergesHoles) {
  ExtentList l;
  ASSERT_EQ(l.Assign(0, 100, 10), kOk);
  ASSERT_EQ(l.Unassign(4, 2), kOk);
  EXPECT_EQ(l.entries(), (std::vector<Extent>{{100, 4}, {kNone, 2}, {106, 4}, {kNone, kNone - 10}}));
  ASSERT_EQ(l.Unassign(6, 4), kOk);
  EXPECT_EQ(l.entries(), (std::vector<Extent>{{100, 4}, {kNone, kNone - 4}}));
  EXPECT_EQ(l.Runs(), (std::vector<Extent>{{100, 4}}));
  EXPECT_EQ(l.Unassign(5, 1), kFsBadParameter);
}

TEST(ExtentListTest, ValidRejectsBadLists) {
  EXPECT_FALSE(ExtentList(std::vector<Extent>{}).Valid());
  EXPECT_FALSE(ExtentList(std::vector<Extent>{{5, kNone}}).Valid());                          // last is a run
  EXPECT_FALSE(ExtentList(std::vector<Extent>{{kNone, 3}, {kNone, kNone}}).Valid());          // sum overflows
  EXPECT_FALSE(ExtentList(std::vector<Extent>{{kNone, 0}, {kNone, kNone}}).Valid());          // count 0
  EXPECT_FALSE(ExtentList(std::vector<Extent>{{kNone - 1, 5}, {kNone, kNone - 5}}).Valid());  // run past the end
  EXPECT_TRUE(ExtentList(std::vector<Extent>{{7, 5}, {kNone, kNone - 5}}).Valid());
}

TEST(ExtentListTest, SpreadKeepsEveryTableBelowItsLimit) {
  EXPECT_EQ(SpreadLimit(482), 421u);  // 7/8 of the capacity is less than capacity - 2
  EXPECT_EQ(SpreadLimit(8), 6u);      // capacity - 2 is less than 7/8
  EXPECT_EQ(SpreadLimit(2), 1u);      // never 0
  EXPECT_EQ(SpreadLimit(1), 1u);
  EXPECT_EQ(SpreadCounts(483, 482, 507), (std::vector<uint32_t>{421, 62}));
  EXPECT_EQ(SpreadCounts(1000, 482, 507), (std::vector<uint32_t>{421, 443, 136}));
  EXPECT_EQ(SpreadCounts(3, 2, 27), (std::vector<uint32_t>{1, 2}));
}

}  // namespace
}  // namespace ostak::platform::omfs
