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
}

TEST(UnitReferenceTest, AFullTableWrapsItsSearchAndRefusesOneUnitMore) {
  int u = 0;
  std::vector<UnitReference> live;
  for (u32 i = 0; i < UnitReference::MAX_UNITS; ++i)
    live.push_back(UnitReference::add(unit(u)));
  EXPECT_FATAL(UnitReference::add(unit(u)), "Assertion failed: _num_units <= MAX_UNITS\n");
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

}  // namespace
}  // namespace tundra
