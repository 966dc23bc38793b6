// Tests of the attribute bag, its holder, RefPtr and the token lists.
#include "core/attribute_bag.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace ostak {
namespace {

// Exercises the attribute bag through the IAttributeSet interface, then its holder, the
// reference-counted pointer and the token lists. The bag tests start from a fresh bag made by
// NewBag, whose EXPECT reports a failed Create but still returns the pointer. Values set in one
// type are read back in another, and changes to a copy are checked against its source. The pointer
// test counts destructor calls to show which nodes have died.
RefPtr<IAttributeSet> NewBag() {
  RefPtr<IAttributeSet> bag;
  EXPECT_EQ(AttributeBag::Create(&bag), S_OK);
  return bag;
}

TEST(AttributeBag, IntegersAreTextReadAsDecimalOrHex) {
  auto bag = NewBag();
  bag->SetInt("n", 42);
  EXPECT_EQ(bag->GetString("n"), "42");
  bag->SetString("h", "0X1f");
  // The 0X prefix selects hexadecimal: 1 * 16 + 15 = 31.
  EXPECT_EQ(bag->GetInt("h"), 31);
  bag->SetString("p", "12abc");
  // Parsing stops at the first character that is not a digit, so the trailing text is ignored, not
  // refused.
  EXPECT_EQ(bag->GetInt("p"), 12);
  EXPECT_EQ(bag->GetInt("absent"), 0);
  bag->SetInt64("big", -5000000000LL);
  // The value lies below the 32-bit minimum of -2147483648, so any narrowing on the way would
  // show.
  EXPECT_EQ(bag->GetInt64("big"), -5000000000LL);
  EXPECT_EQ(bag->GetString("big"), "-5000000000");
  bag->SetString("x", "0x10");
  // Unlike GetInt, GetInt64 reads decimal alone: it takes the 0 and stops at the x.
  EXPECT_EQ(bag->GetInt64("x"), 0);
  bag->SetString("wide", "99999999999");
  EXPECT_EQ(bag->GetInt("wide"), INT32_MAX);  // 32-bit strtol clamps
}

TEST(AttributeBag, ClearOncePerBagAndClone) {
  auto bag = NewBag();
  EXPECT_EQ(bag->Clear(), S_OK);
  EXPECT_EQ(bag->Clear(), E_NOTIMPL);
  bag->SetString("a", "1");
  RefPtr<IAttributeSet> clone;
  // Clone is not part of IAttributeSet, hence the cast to the concrete class. ASSERT stops the
  // test here because the clone is dereferenced next.
  ASSERT_EQ(static_cast<AttributeBag*>(bag.get())->Clone(&clone), S_OK);
  EXPECT_EQ(clone->Clear(), S_OK);
  // The clone's Clear succeeded although the original had used up its own, and it left the copied
  // field in place.
  EXPECT_EQ(clone->GetString("a"), "1");
  clone->SetString("a", "2");
  EXPECT_EQ(bag->GetString("a"), "1");
}

TEST(AttributeBag, FieldsKeepInsertionOrderAndIndexesAreChecked) {
  auto bag = NewBag();
  bag->SetString("z", "1");
  bag->SetString("a", "2");
  // Setting an existing key again replaces its value and keeps its place, so z stays at index 0.
  bag->SetString("z", "3");
  EXPECT_EQ(bag->GetFieldName(0), "z");
  EXPECT_EQ(bag->GetFieldName(1), "a");
  EXPECT_EQ(bag->GetFieldName(2), "");
  EXPECT_EQ(bag->GetFieldName(-1), "");
  int32_t type = 0;
  EXPECT_EQ(bag->GetFieldType(2, &type), E_OUT_OF_RANGE);
  EXPECT_EQ(type, 0);
  EXPECT_EQ(bag->GetFieldType("nope", &type), E_NOT_FOUND);
  EXPECT_EQ(bag->GetFieldType(1, &type), S_OK);
  EXPECT_EQ(type, kFieldString);
  EXPECT_EQ(bag->FindField("nope"), -1);
  EXPECT_EQ(bag->GetString(7), "");
  // Writing by index does not create a field; new fields come from writing by key.
  EXPECT_EQ(bag->SetString(7, "x"), E_OUT_OF_RANGE);
  // Starts at 9 so that the 0 expected below proves the call wrote the length.
  int32_t len = 9;
  EXPECT_EQ(bag->GetBinary(-3, &len), nullptr);
  EXPECT_EQ(len, 0);
}

TEST(AttributeBag, BinaryKeepsZeroBytes) {
  auto bag = NewBag();
  // The zero in the middle would cut the value to two bytes if it were handled as a C string.
  const uint8_t data[5] = {1, 2, 0, 4, 5};
  bag->SetBinary("b", data, 5);
  int32_t len = 0;
  const uint8_t* p = bag->GetBinary("b", &len);
  ASSERT_EQ(len, 5);
  EXPECT_EQ(std::memcmp(p, data, 5), 0);
  EXPECT_EQ(bag->GetBinary("absent", &len), nullptr);
  EXPECT_EQ(len, 0);
}

TEST(AttributeBag, BinaryPointerOutlivesLaterKeys) {
  // The pointer stays valid while other keys are added (a growing entry store must not move
  // the value), and while other values change; the address sanitizer build sees any reuse.
  auto bag = NewBag();
  const uint8_t data[5] = {9, 8, 0, 6, 5};  // short enough to live inside the string object
  bag->SetBinary("serial_raw", data, 5);
  int32_t len = 0;
  const uint8_t* p = bag->GetBinary("serial_raw", &len);
  ASSERT_EQ(len, 5);
  for (int i = 0; i < 1000; ++i) bag->SetInt("key" + std::to_string(i), i);
  bag->SetString("key7", "changed");
  EXPECT_EQ(std::memcmp(p, data, 5), 0);
  // Reading the key again gives the same address, so the value was neither moved nor copied.
  EXPECT_EQ(bag->GetBinary("serial_raw", &len), p);
}

TEST(AttributeBag, CursorReadsAsOneRecord) {
  auto bag = NewBag();
  // A new bag without fields already counts as one record, so the cursor does not start at the
  // end.
  EXPECT_FALSE(bag->IsAtEnd());
  bag->MoveNext();
  EXPECT_TRUE(bag->IsAtEnd());
  bag->MoveFirst();
  EXPECT_FALSE(bag->IsAtEnd());
  EXPECT_EQ(bag->Delete(0), E_NOTIMPL);
}

TEST(AttributeBagHolder, CopiesNeverShareAndResetEmpties) {
  AttributeBagHolder a;
  a.SetString("name", "x17");
  AttributeBagHolder b(a);
  b.SetString("name", "other");
  EXPECT_EQ(a.GetString("name"), "x17");
  EXPECT_EQ(a->Clear(), E_NOTIMPL);  // the holder started the record
  EXPECT_EQ(a.Reset(), S_OK);
  EXPECT_EQ(a->GetFieldName(0), "");
  // Reset starts a record in the new bag as well, so Clear is refused here just as before.
  EXPECT_EQ(a->Clear(), E_NOTIMPL);
}

struct Node : RefCounted {
  RefPtr<Node> next;
  int* deaths;
  explicit Node(int* d) : deaths(d) {}
  ~Node() override { ++*deaths; }
};

TEST(RefPtr, SelfReplacingAssignmentIsSafe) {
  int deaths = 0;
  RefPtr<Node> p(new Node(&deaths));
  p->next = RefPtr<Node>(new Node(&deaths));
  p->next->next = RefPtr<Node>(new Node(&deaths));
  p = p->next;  // the old head dies while its `next` is being read
  // Just the old head died. Were it released before p took its reference to the second node, the
  // head's destructor would drop `next` and take the rest of the chain along.
  EXPECT_EQ(deaths, 1);
  p = p->next;
  EXPECT_EQ(deaths, 2);
  // The second node's `next` was the other reference to this one, and it went when that node died.
  EXPECT_EQ(p->RefCountForTesting(), 1);
  p.Reset();
  EXPECT_EQ(deaths, 3);
}

struct TokenCase {
  const char* list;
  const char* token;
  const char* after_add;
  const char* after_remove;
};

TEST(TokenList, AddRemoveContains) {
  const TokenCase cases[] = {
      {"", "firmware", ";firmware;", ";"},  {";firmware;", "firmware", ";firmware;", ";"},
      {";a;b;a;", "a", ";a;b;a;", ";b;a;"}, {"a;b", "b", ";a;b;", ";a;"},
      {";a;b;c;", "b", ";a;b;c;", ";a;c;"},
  };
  for (const auto& c : cases) {
    // Two separate copies, so that the removal does not see the result of the addition. Adding a
    // token already present still completes the outer semicolons ("a;b" becomes ";a;b;"), and
    // removal takes out the first match alone.
    std::string add = c.list, rem = c.list;
    TokenListAdd(add, c.token);
    TokenListRemove(rem, c.token);
    EXPECT_EQ(add, c.after_add) << c.list;
    EXPECT_EQ(rem, c.after_remove) << c.list;
  }
  // A match needs a semicolon on both sides, and this list lacks the leading one.
  EXPECT_FALSE(TokenListContains("firmware;", "firmware"));
  EXPECT_FALSE(TokenListContains("", "firmware"));
  EXPECT_TRUE(TokenListContains(";format;firmware;", "firmware"));
  EXPECT_FALSE(TokenListContains(";Firmware;", "firmware"));
}

}  // namespace
}  // namespace ostak
