#include "application/world/unit_reference.h"

#include "foundation/error/error.h"

namespace tundra {

namespace {

struct Slot {
  u16 generation;
  Unit* unit;
};

// The process's table: zero-initialised before the program's entry, never torn down.
Slot slots[UnitReference::MAX_UNITS];
i32 _num_units = 0;
i32 cursor = 0;

}  // namespace

UnitReference UnitReference::add(Unit* unit) {
  // Checked before counting: a full table is left as it was, also where the reporter returns (the
  // search would find no free slot).
  if (!XCHECK(_num_units < i32(MAX_UNITS)))
    return UnitReference(0);
  ++_num_units;
  i32 index = cursor;
  while (slots[index].unit)
    index = (index + 1) % i32(MAX_UNITS);
  Slot& slot = slots[index];
  ++slot.generation;
  slot.unit = unit;
  cursor = (index + 1) % i32(MAX_UNITS);
  return UnitReference(u32(slot.generation) << 16 | u32(index));
}

void UnitReference::remove(UnitReference reference) {
  // A reference that names no slot, or one already freed, frees nothing and leaves the count.
  if (reference.index() >= MAX_UNITS || !slots[reference.index()].unit)
    return;
  slots[reference.index()].unit = nullptr;
  --_num_units;
}

Unit* UnitReference::resolve(UnitReference reference) {
  if (reference.index() >= MAX_UNITS)
    return nullptr;
  const Slot& slot = slots[reference.index()];
  return slot.generation == reference.generation() ? slot.unit : nullptr;
}

i32 UnitReference::count() { return _num_units; }

}  // namespace tundra
