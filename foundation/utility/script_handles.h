#pragma once

#include "foundation/utility/types.h"

namespace tundra {

// Engine objects reach scripts as handles, never as addresses: a script can keep a value past the
// object's life or pass one kind where another is expected, and a handle turns both into a clear
// error instead of a read through freed memory.
//
// A handle is an odd number below 2^40: bit 0 set, the slot in bits 1 to 19, the slot's
// generation in bits 20 to 35 and the kind in bits 36 to 39. Kind 0 is left to unit references,
// which are odd numbers below 2^32 of their own encoding, so every other handle lies above 2^36.
//
// Slots are made and released on any thread; a lookup takes no lock and sees either the live
// object or a stale handle.
enum ScriptHandleKind : u32 {
  SCRIPT_KIND_UNIT = 0,
  SCRIPT_KIND_CAMERA,
  SCRIPT_KIND_LIGHT,
  SCRIPT_KIND_LINE_OBJECT,
  SCRIPT_KIND_MATERIAL,
  SCRIPT_KIND_VIEWPORT,
  SCRIPT_KIND_ACTOR,
  SCRIPT_KIND_MOVER,
  SCRIPT_KIND_GUI,
  SCRIPT_KIND_COUNT,
};

namespace script_handles {

constexpr u32 SLOT_BITS = 19;
constexpr u32 MAX_SLOTS = 1u << SLOT_BITS;
constexpr u32 GENERATION_SHIFT = 20;
constexpr u32 KIND_SHIFT = 36;

// The name scripts see in errors: "Light", "Actor", ... ("Unit" for kind 0).
const char* kind_name(u32 kind);

// A new live handle of the kind for the object; 0 when every slot is taken.
u64 make(u32 kind, void* object);
// The handle becomes stale and its slot free; 0 and stale handles are ignored.
void release(u64 handle);

// The kind written in a handle (an odd value above 2^32); SCRIPT_KIND_COUNT when the value is no
// handle of a known kind.
u32 kind_of(u64 value);
// The object of a live handle of that kind, else null.
void* lookup(u64 handle, u32 kind);
// Handles made and not yet released.
u32 live_count();

}  // namespace script_handles

// The handle an object gives scripts, made on its first use and released with the object. A copy
// of the object is a different object: it starts without a handle.
class ScriptHandle {
public:
  ScriptHandle() = default;
  ScriptHandle(const ScriptHandle&) {}
  ScriptHandle& operator=(const ScriptHandle&) { return *this; }
  ~ScriptHandle() { script_handles::release(_value); }

  // The object's handle, made on first use; 0 while every slot is taken.
  u64 get(u32 kind, void* object) {
    if (_value == 0)
      _value = script_handles::make(kind, object);
    return _value;
  }
  u64 value() const { return _value; }

private:
  u64 _value = 0;
};

}  // namespace tundra
