#include <gtest/gtest.h>

#include <vector>

#include "application/world/unit_reference.h"
#include "tests/support/returning_errors.h"
#include "tests/support/traced_test.h"

namespace tundra {
namespace {

Unit* unit(int& storage) { return reinterpret_cast<Unit*>(&storage); }

// The table is the process's: each test leaves it empty, and this executable's other tests make
// no units.
TEST(UnitReferenceTest, SlotsAreHandedOutInRotationWithTheirGeneration) {
  int a = 0, b = 0, c = 0;
  const UnitReference first = UnitReference::add(unit(a));
  const UnitReference second = UnitReference::add(unit(b));
  EXPECT_EQ(first.value(), 65536u);
  EXPECT_EQ(second.value(), 65537u);
  EXPECT_EQ(UnitReference::resolve(first), unit(a));
  UnitReference::remove(first);
  EXPECT_EQ(UnitReference::resolve(first), nullptr);
  // The cursor has moved on: slot 2, not the freed slot 0.
  const UnitReference third = UnitReference::add(unit(c));
  EXPECT_EQ(third.index(), 2u);
  EXPECT_EQ(third.generation(), 1u);
  EXPECT_EQ(UnitReference::count(), 2);
  UnitReference::remove(second);
  UnitReference::remove(third);
  EXPECT_EQ(UnitReference::count(), 0);
  // Add, remove, add: the next slot, not the one just freed.
  const UnitReference fourth = UnitReference::add(unit(a));
  EXPECT_EQ(fourth.index(), 3u);
  UnitReference::remove(fourth);
  const UnitReference fifth = UnitReference::add(unit(b));
  EXPECT_EQ(fifth.index(), 4u);
  UnitReference::remove(fifth);
}

TEST(UnitReferenceTest, AFullTableWrapsItsSearchAndRefusesOneUnitMore) {
  int u = 0;
  std::vector<UnitReference> live;
  for (u32 i = 0; i < UnitReference::MAX_UNITS; ++i)
    live.push_back(UnitReference::add(unit(u)));
  EXPECT_FATAL(UnitReference::add(unit(u)), "Assertion failed: _num_units < i32(MAX_UNITS)\n");
  {
    test::ReturningErrors returning;
    EXPECT_EQ(UnitReference::resolve(UnitReference::add(unit(u))), nullptr);
  }
  EXPECT_EQ(UnitReference::count(), i32(UnitReference::MAX_UNITS));
  // The one free slot is found past the end of the table; its old reference no longer resolves.
  const UnitReference old = live[100];
  UnitReference::remove(old);
  live[100] = UnitReference::add(unit(u));
  EXPECT_EQ(live[100].index(), old.index());
  EXPECT_EQ(live[100].generation(), old.generation() + 1);
  EXPECT_EQ(UnitReference::resolve(old), nullptr);
  EXPECT_EQ(UnitReference::resolve(live[100]), unit(u));
  for (const UnitReference r : live)
    UnitReference::remove(r);
  EXPECT_EQ(UnitReference::count(), 0);
}

TEST(UnitReferenceTest, AnyNumberOfUnitsOverTimeNeverFailsAndGenerationsWrap) {
  int u = 0;
  // Keeps 16,383 units alive so every add after the first round lands on the one slot left.
  std::vector<UnitReference> live;
  for (u32 i = 0; i + 1 < UnitReference::MAX_UNITS; ++i)
    live.push_back(UnitReference::add(unit(u)));
  const UnitReference first = UnitReference::add(unit(u));
  UnitReference::remove(first);
  UnitReference last = first;
  for (u32 i = 1; i < 65536; ++i) {
    last = UnitReference::add(unit(u));
    ASSERT_EQ(last.index(), first.index()) << i;
    UnitReference::remove(last);
  }
  // Taken 65,536 times since `first`: the 16-bit generation has come round to first's again.
  const UnitReference again = UnitReference::add(unit(u));
  EXPECT_EQ(again.generation(), first.generation());
  EXPECT_NE(last.generation(), first.generation());
  // A reference that old resolves to the new unit (accepted).
  EXPECT_EQ(UnitReference::resolve(first), unit(u));
  UnitReference::remove(again);
  for (const UnitReference r : live)
    UnitReference::remove(r);

  // A million add/remove cycles over a table that is half full.
  for (u32 i = 0; i < UnitReference::MAX_UNITS / 2; ++i)
    live[i] = UnitReference::add(unit(u));
  for (u32 i = 0; i < 1000000; ++i) {
    const u32 k = i % (UnitReference::MAX_UNITS / 2);
    UnitReference::remove(live[k]);
    live[k] = UnitReference::add(unit(u));
    ASSERT_EQ(UnitReference::resolve(live[k]), unit(u)) << i;
  }
  for (u32 i = 0; i < UnitReference::MAX_UNITS / 2; ++i)
    UnitReference::remove(live[i]);
  EXPECT_EQ(UnitReference::count(), 0);
}

TEST(UnitReferenceTest, AReferenceReadFromOutsideNamingNoSlotResolvesToNull) {
  int u = 0;
  const UnitReference r = UnitReference::add(unit(u));
  // Index 0xFFFF lies past the table; the generation matches nothing.
  EXPECT_EQ(UnitReference::resolve(UnitReference(r.generation() << 16 | 0xFFFFu)), nullptr);
  UnitReference::remove(UnitReference(0xFFFFFFFFu));
  EXPECT_EQ(UnitReference::count(), 1);
  UnitReference::remove(r);
  UnitReference::remove(r);  // already free: the count stays
  EXPECT_EQ(UnitReference::count(), 0);
}

}  // namespace
}  // namespace tundra
