// Tests of the shared database layer: WildcardMatch (answers of the pattern rules, and bounded time on hostile
// patterns) and of the shared record-set helpers.
#include "db/database.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "db/column_table_allocator.h"
#include "db/wildcard.h"

namespace ostak {
namespace {

// Checks the pattern matcher, the field conversion helpers and the choice of allocator, all
// without opening a database. The matcher is tested twice: row by row against a table of expected
// answers, then on very long texts where the time taken matters as much as the answer. A new
// matching rule needs only a new table row.
struct WildCase {
  const char* text;
  const char* pattern;
  bool ignore_case;
  bool expected;
};

// Several rows force a star to give up its first choice. For "abcabd" with "*ab?", an empty star
// matches "abc" but leaves "abd" over, so the star must take "abc" before "ab?" can fit the end.
// An unclosed "[" counts as a plain character, while a lone trailing backslash matches nothing.
TEST(WildcardMatchTest, Table) {
  const WildCase cases[] = {
      {"Abc", "a*", true, true},
      {"Abc", "a*", false, false},
      {"abc", "a[bx]c", false, true},
      {"axc", "a[bx]c", false, true},
      {"ayc", "a[bx]c", false, false},
      {"aBc", "a[bx]c", true, true},
      {"ac", "a[]c", false, false},
      {"a", "a[b]", false, false},  // the end of the text never matches a set
      {"a", "a*", false, true},
      {"", "*", false, true},
      {"", "?", false, false},
      {"", "", false, true},
      {"a", "", false, false},
      {"a*c", "a\\*c", false, true},
      {"abc", "a\\*c", false, false},
      {"aBc", "a\\bc", true, false},  // an escaped character is exact even when ignoring case
      {"abc", "a\\bc", true, true},
      {"a", "a\\", false, false},
      {"a\\", "a\\", false, false},
      {"b", "[a", false, false},
      {"[a", "[a", false, true},
      {"abcde", "a*e", false, true},
      {"abcde", "a*d", false, false},
      {"abcabd", "*ab?", false, true},
      {"mississippi", "m*iss*ppi", false, true},
      {"mississippi", "m*iss*pi?", false, false},
      {"abc", "***", false, true},
      {"abc", "a**?", false, true},
      {"x*y", "x[*]y", false, true},
      {"x]y", "x[]]y", false, false},  // "[]" is the empty set; the second ']' is literal
      {"aaab", "a*a*b", false, true},
      {"ab", "?*?", false, true},
      {"a", "?*?", false, false},
  };
  for (const WildCase& c : cases) {
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch; the message
    // identifies the failing row.
    EXPECT_EQ(WildcardMatch(c.text, c.pattern, c.ignore_case), c.expected)
        << "text '" << c.text << "' pattern '" << c.pattern << "' ignore " << c.ignore_case;
  }
}

TEST(WildcardMatchTest, HostilePatternsFinishQuickly) {
  // With no 'b' in the run, a matcher that retried every way of sharing 200000 letters among the
  // stars would practically never finish.
  const std::string run(200000, 'a');
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(WildcardMatch(run, "a*a*a*a*a*a*a*b", false));
  EXPECT_FALSE(WildcardMatch(run, "*a*a*a*a*a*a*a*a*a*a*?b", true));
  // The same pattern must succeed once a 'b' ends the text, so refusing long inputs outright would
  // not pass.
  EXPECT_TRUE(WildcardMatch(run + "b", "a*a*a*a*a*a*a*b", false));
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  // The limit covers all three calls together, in wall-clock time.
  EXPECT_LT(ms, 2000);
}

TEST(DatabaseHelpersTest, FieldTextRulesAndTypes) {
  EXPECT_EQ(DbIntFieldText(0), "");
  EXPECT_EQ(DbIntFieldText(-17), "-17");
  EXPECT_EQ(DbTextFieldInt("42abc"), 42);
  EXPECT_EQ(DbTextFieldInt("x"), 0);
  EXPECT_EQ(DbColumnFieldType(kDbColumnInt), kFieldInt32);
  EXPECT_EQ(DbColumnFieldType(kDbColumnString), kFieldString);
  EXPECT_EQ(DbColumnFieldType(kDbColumnBinary), kFieldBinary);
  // 7 lies outside the column types 0 to 2 and so reaches the default case.
  EXPECT_EQ(DbColumnFieldType(7), 0);
}

TEST(ColumnTableAllocatorTest, DefaultIsTheCLibrary) {
  const ColumnTableAllocator* a = ResolveColumnTableAllocator(nullptr);
  EXPECT_EQ(a, &kDefaultColumnTableAllocator);
  auto* p = static_cast<int*>(a->AllocateZeroed(4, sizeof(int)));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p[3], 0);
  p = static_cast<int*>(a->Reallocate(p, 64 * sizeof(int)));
  ASSERT_NE(p, nullptr);
  a->Free(p);
  // The copy has equal contents but its own address, so comparing pointers proves that the
  // caller's table is returned and not the default.
  ColumnTableAllocator mine = kDefaultColumnTableAllocator;
  EXPECT_EQ(ResolveColumnTableAllocator(&mine), &mine);
}

}  // namespace
}  // namespace ostak
