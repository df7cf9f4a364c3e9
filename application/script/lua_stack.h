#pragma once

#include "application/world/unit_reference.h"
#include "foundation/math/math_types.h"
#include "foundation/utility/id_string.h"
#include "foundation/utility/script_handles.h"
#include "foundation/utility/types.h"

struct lua_State;

namespace tundra {

struct Actor;
class Camera;
class Gui;
class Light;
class LineObject;
class Material;
struct Mover;
class Unit;
class Viewport;

// Type words at the head of every temporary math value.
constexpr u32 VECTOR3_TAG = 0x02b4dab5;
constexpr u32 QUATERNION_TAG = 0x3743af16;
constexpr u32 MATRIX4X4_TAG = 0x7fd2e074;

// One slot of a table that turns unit references into units: the generation of the slot's
// current unit and the unit (null when none).
struct UnitReferenceSlot {
  u16 generation;
  Unit* unit;
};
// A table scripts resolve unit references through in place of the worlds' own (UnitReference),
// for tests; null puts the worlds' table back. The slots stay the caller's.
void set_unit_reference_table(const UnitReferenceSlot* slots, u32 count);

// The kind of handle an engine class gets in scripts.
template <class T> struct ScriptKind;
template <> struct ScriptKind<Camera> { static constexpr u32 KIND = SCRIPT_KIND_CAMERA; };
template <> struct ScriptKind<Light> { static constexpr u32 KIND = SCRIPT_KIND_LIGHT; };
template <> struct ScriptKind<LineObject> { static constexpr u32 KIND = SCRIPT_KIND_LINE_OBJECT; };
template <> struct ScriptKind<Material> { static constexpr u32 KIND = SCRIPT_KIND_MATERIAL; };
template <> struct ScriptKind<Viewport> { static constexpr u32 KIND = SCRIPT_KIND_VIEWPORT; };
template <> struct ScriptKind<Gui> { static constexpr u32 KIND = SCRIPT_KIND_GUI; };
template <> struct ScriptKind<Actor> { static constexpr u32 KIND = SCRIPT_KIND_ACTOR; };
template <> struct ScriptKind<Mover> { static constexpr u32 KIND = SCRIPT_KIND_MOVER; };

// A view of a Lua stack: the result of every call of a LuaEnvironment and the argument view of the
// bindings. Position i >= 0 is the absolute index base + i; a negative position counts from the
// top. After a call the results are positions 1 to height - base; with error set, position 1 is
// the message.
//
// Readers raise Lua errors that name the function and the argument; they never end the program.
struct LuaStack {
  lua_State* state = nullptr;
  i32 base = 0;
  bool error = false;

  LuaStack() = default;
  LuaStack(lua_State* L, i32 b, bool e = false) : state(L), base(b), error(e) {}

  i32 index(i32 position) const { return position >= 0 ? base + position : position; }
  // Values above the base.
  i32 count() const;

  void push_light_userdata(void* p);
  void push_unit_reference(UnitReference reference);
  // An engine object as its handle (made on first use); nil for null. A Lua error when no handle
  // is left for it.
  template <class T> void push_pointer(T* object) {
    if (!object)
      return push_nil();
    const u64 handle = object->script_handle.get(ScriptKind<T>::KIND, object);
    if (handle == 0)
      no_handle_left();
    push_handle(handle);
  }
  void no_handle_left();
  void push_handle(u64 handle);
  void push_nil();
  void push_number(f64 n);
  void push_string(const char* s);
  void push_vector3(const Vector3& v);
  void push_quaternion(const Quaternion& q);
  void push_matrix4x4(const Matrix4x4& m);
  void push_ref(i32 reference);
  void push_value(i32 position);
  void pop(i32 n);

  const char* get_string(i32 position);
  // Null unless a string or a number.
  const char* to_string(i32 position);
  f64 get_number(i32 position);
  bool get_bool(i32 position);
  void* get_light_userdata(i32 position);
  // The value of a temporary of the calling environment's pool.
  Vector3& get_vector3(i32 position);
  Quaternion& get_quaternion(i32 position);
  Matrix4x4& get_matrix4x4(i32 position);
  // A Vector3 of finite components; an argument error "finite Vector3 expected" otherwise.
  Vector3& get_finite_vector3(i32 position);
  // Ids of a string argument; their text lives in the process-wide script name table (null once
  // it is full), never in the Lua string.
  IdString64 get_id_string64(i32 position);
  IdString32 get_id_string32(i32 position);
  UnitReference get_unit_reference(i32 position);
  // The unit, or null when it is gone.
  Unit* get_unit(i32 position);
  // The live object of the kind's handle: a Lua error for another kind or a destroyed object.
  void* get_handle(i32 position, u32 kind);
  template <class T> T* get_pointer(i32 position) {
    return static_cast<T*>(get_handle(position, ScriptKind<T>::KIND));
  }

  // What the value is, as argument errors name it: a Lua type name, or for a light userdata
  // "Vector3", "Quaternion", "Matrix4x4", "stale temporary", "Unit", an object kind or "null".
  const char* kind_name(i32 position);

  bool is_string(i32 position);
  bool is_table(i32 position);
  bool is_vector3(i32 position);
  bool is_quaternion(i32 position);
};

}  // namespace tundra
