#pragma once

#include "foundation/utility/types.h"

namespace tundra {

class Unit;

// A weak handle to a unit: holders that outlive units (scripts, sounds) keep one and resolve it
// each time they need the unit, getting null once the unit is gone. The value is the slot's
// generation in bits 16-31 and the slot index in bits 0-15, in one table of MAX_UNITS slots that
// every world shares. Main thread only: the table has no lock.
class UnitReference {
public:
  static constexpr u32 MAX_UNITS = 16384;

  UnitReference() = default;
  explicit UnitReference(u32 value) : _value(value) {}
  u32 value() const { return _value; }
  u32 index() const { return _value & 0xFFFF; }
  u32 generation() const { return _value >> 16; }
  bool operator==(const UnitReference& other) const { return _value == other._value; }

  // Takes the first free slot from the cursor on, its generation counted up, and moves the cursor
  // past it, so that a freed slot is taken again only after every other. More than MAX_UNITS live
  // units is the fatal error "_num_units <= MAX_UNITS" (where the reporter returns, the reference
  // 0 that resolves to nothing).
  static UnitReference add(Unit* unit);
  // Frees the reference's slot (nothing for an index past the table or a slot already free).
  static void remove(UnitReference reference);
  // The unit, or null once it is gone (its slot free or taken again) and for an index past the
  // table.
  static Unit* resolve(UnitReference reference);
  // Units alive.
  static i32 count();

private:
  u32 _value = 0;
};

}  // namespace tundra
